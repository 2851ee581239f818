#pragma once

// Authenticode for Windows builds, through osslsigncode: antivirus and
// SmartScreen judge unsigned executables harshly, so a Windows release can
// be signed before its digests are taken, and a folder's signatures are
// checked against a CA.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace vl::release {

// Where the password of a PKCS#12 file (or a token's PIN) may come from
// besides a file. It reaches osslsigncode through an owner-only file,
// never on a command line.
inline constexpr const char* kSigningPasswordVariable = "VL_SIGN_PASS";

struct AuthenticodeSigner {
  // The certificate with its key: a PKCS#12 file...
  std::filesystem::path pkcs12;
  // ...or a PKCS#11 token: its module, the certificate (a pkcs11: URI or
  // a PEM file of the chain) and the key's pkcs11: URI.
  std::string pkcs11Module;
  std::string pkcs11Engine;  // empty: osslsigncode's default
  std::string certificate;
  std::string key;
  // The password or PIN: a file holding it, else `password` (from
  // kSigningPasswordVariable); neither: none.
  std::filesystem::path passwordFile;
  std::optional<std::string> password;
  // RFC 3161 timestamp servers; empty: no timestamp (the signature then
  // lapses with the certificate).
  std::vector<std::string> timestampURLs;
  std::string description = "Velloran Launcher";
  // Where osslsigncode is looked for (PATH-like); nullopt: PATH.
  std::optional<std::string> searchPath;
};

// Whether `signer` names a certificate and key at all, and consistently.
Result<void> checkSigner(const AuthenticodeSigner& signer);

// Writes `out`: `in` with an Authenticode signature (SHA-256).
Result<void> signExecutable(const AuthenticodeSigner& signer, const std::filesystem::path& in,
                            const std::filesystem::path& out);

// Whether a PE file carries a signature (a certificate table); an error
// when it is no PE file.
Result<bool> hasAuthenticode(const std::filesystem::path& exe);

// Checks the signature of `exe` and its chain to `caFile` (empty:
// osslsigncode's default, the system's CA bundle).
Result<void> verifyAuthenticode(const std::filesystem::path& exe, const std::filesystem::path& caFile,
                                const std::optional<std::string>& searchPath = std::nullopt);

}  // namespace vl::release
