#pragma once

// The release signing key: an Ed25519 key pair whose public half goes into
// the launcher's "update_public_key" setting.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace vl::release {

// Where a signing key may come from besides a file.
inline constexpr const char* kSigningKeyVariable = "VL_RELEASE_KEY";

class SigningKey {
 public:
  static Result<SigningKey> generate();
  // PEM (PKCS #8, as keygen writes it and openssl reads it) or the base64
  // of the 32-byte private seed.
  static Result<SigningKey> parse(std::string_view text);
  // A key file must be private to its owner and outside any repository.
  static Result<SigningKey> fromFile(const std::filesystem::path& path);

  // Base64 of the 32 raw bytes: the form "update_public_key" takes.
  std::string publicKeyBase64() const;
  std::string pem() const;
  // Base64 Ed25519 signature of the bytes, as the feed carries it.
  Result<std::string> sign(std::string_view message) const;

 private:
  explicit SigningKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

// The key file given, else the key in the environment variable; an error
// when there is neither.
Result<SigningKey> loadSigningKey(const std::optional<std::filesystem::path>& file);

// Writes a new key pair: the private key to `privatePath` (owner-only,
// never over an existing file) and the public key to `privatePath`.pub.
Result<SigningKey> generateKeyFiles(const std::filesystem::path& privatePath);

// The top of the git work tree that holds `path`, if any.
std::optional<std::filesystem::path> enclosingRepository(const std::filesystem::path& path);

std::string encodeBase64(std::string_view raw);

}  // namespace vl::release
