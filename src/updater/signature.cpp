/*
 * Checks that a version feed was signed by the holder of an Ed25519 key. signedFeedText reduces
 * the parsed feed to one canonical text through writeCanonical, and verifySignature tests a base64
 * signature against such a text. Both base64 inputs pass through decodeBase64, whose strictness
 * means a damaged key or signature ends as a refusal and not as other bytes. Nothing here keeps
 * state between calls, and OpenSSL does the curve arithmetic.
 */
#include "updater/signature.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>


namespace vl::updater {

namespace {

// The -1 also covers '=', which is how padding in a wrong place gets refused by decodeBase64.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// An Ed25519 public key is 32 bytes, so well-formed base64 of another length is refused before
// OpenSSL sees it.
std::optional<std::string> rawKey(std::string_view publicKeyB64) {
  auto key = decodeBase64(publicKeyB64);
  if (!key || key->size() != 32) return std::nullopt;
  return key;
}

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      // Padding counts only as the third or fourth character of the last group; in "A=BC" the '='
      // goes on to sextet and fails.
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[j] = sextet(c);
      if (v[j] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits: "TWFu" gives 19, 22, 5, 46, so n is 0x4D616E, the bytes
    // "Man". "TQ==" gives 0x4D0000 with pad 2, and just "M" is written.
    std::uint32_t n = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) |
                      (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

bool validPublicKey(std::string_view publicKeyB64) {
  auto key = rawKey(publicKeyB64);
  if (!key) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()), key->size());
  EVP_PKEY_free(pkey);
  return pkey != nullptr;
}

namespace {

// Objects with their keys sorted, so the document's own key order (which
// JSON leaves free) does not change the signed bytes.
void writeCanonical(json::Writer& w, const json::OrderedValue& v) {
  if (!v.is_object()) {
    if (v.is_array()) {
      w.beginArray();
      // Array order carries meaning and is kept, while objects inside the array still get sorted.
      for (const auto& e : v) writeCanonical(w, e);
      w.endArray();
    } else {
      json::detail::writeBasicJson(w, v);
    }
    return;
  }
  std::vector<std::pair<const std::string*, const json::OrderedValue*>> items;
  for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
  // std::string compares its chars as unsigned bytes, so the order does not depend on locale: "B"
  // comes before "a".
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  w.beginObject();
  for (const auto& [k, e] : items) {
    w.key(*k);
    writeCanonical(w, *e);
  }
  w.endObject();
}

}  // namespace

Result<std::string> signedFeedText(const json::OrderedValue& feed) {
  if (!feed.is_object()) return fail("the feed is not a JSON object");
  // Works on a copy, as the caller still needs its signature. Just the top-level key goes; a
  // nested "signature" stays covered.
  json::OrderedValue rest = feed;
  rest.erase("signature");
  json::Writer w(false);
  writeCanonical(w, rest);
  auto text = w.finish();
  if (!text) return text;
  return "velloran-launcher update feed\n" + *text;
}

bool verifySignature(std::string_view publicKeyB64, std::string_view signatureB64,
                     std::string_view message) {
  auto key = rawKey(publicKeyB64);
  auto sig = decodeBase64(signatureB64);
  if (!key || !sig || sig->size() != 64) return false;
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key->data()), key->size()),
      &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The digest argument is null because Ed25519 does its own hashing.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return false;
  // The call gives 1 for a match, and 0 or a negative number otherwise, so a plain truth test
  // would accept errors.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()),
                          sig->size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace vl::updater
