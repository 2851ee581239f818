#pragma once

// Ed25519 signatures of the version feed.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace vl::updater {

// Standard base64 with padding; nullopt on anything else.
std::optional<std::string> decodeBase64(std::string_view text);

// The bytes a feed's signature covers: a fixed prefix, then every key of
// the feed object but "signature", written compactly with the keys of each
// object in ascending byte order (the project's JSON writer, so the release
// tool and the launcher agree byte for byte). Fails when the feed is not an
// object.
Result<std::string> signedFeedText(const json::OrderedValue& feed);

// True when `signatureB64` is a valid Ed25519 signature of `message` by the
// key `publicKeyB64` (base64 of the 32 raw key bytes).
bool verifySignature(std::string_view publicKeyB64, std::string_view signatureB64,
                     std::string_view message);

// True when the text is the base64 of an Ed25519 public key.
bool validPublicKey(std::string_view publicKeyB64);

}  // namespace vl::updater
