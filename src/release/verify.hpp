#pragma once

// Checking a release folder the way the launcher will read it: the feed
// through the launcher's decoder, the digests, the signature with the
// launcher's verifier, and the patch applied by the launcher's bspatch step.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vl::release {

struct VerifyOptions {
  std::filesystem::path folder;
  // Base64 Ed25519 public key ("update_public_key"); empty: a problem
  // unless `allowUnsigned`.
  std::string publicKey;
  // Check a folder without a signature (for launchers without a key).
  bool allowUnsigned = false;
  // The executable the patch applies to; empty: the one of the same name
  // in the sibling folder named by "version_from" (releases side by side).
  std::filesystem::path previous;
  // Windows folders: the CA the Authenticode signatures must chain to
  // (empty: the system's bundle), and whether unsigned executables are a
  // problem. Signed ones are always checked, and beside a signed one an
  // unsigned one is a problem too.
  std::filesystem::path authenticodeCA;
  bool requireAuthenticode = false;
  // Where bspatch and osslsigncode are looked for (PATH-like); nullopt: PATH.
  std::optional<std::string> searchPath;
};

struct Finding {
  std::string field;  // feed key ("delta_update.patch_sha256") or file
  std::string message;
};

struct VerifyReport {
  std::vector<Finding> problems;
  std::vector<std::string> checked;  // what passed, for the console
  bool ok() const { return problems.empty(); }
};

VerifyReport verifyRelease(const VerifyOptions& opts);

}  // namespace vl::release
