#pragma once

// Ed25519 signatures of update files.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vl::updater {

// Standard base64 with padding; nullopt on anything else.
std::optional<std::string> decodeBase64(std::string_view text);

// True when `signatureB64` is a valid Ed25519 signature of the file's bytes
// by the key `publicKeyB64` (base64 of the 32 raw key bytes).
bool verifyFileSignature(std::string_view publicKeyB64, std::string_view signatureB64,
                         const std::filesystem::path& file);

// True when the text is the base64 of an Ed25519 public key.
bool validPublicKey(std::string_view publicKeyB64);

}  // namespace vl::updater
