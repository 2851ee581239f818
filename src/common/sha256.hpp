#pragma once

// SHA-256 digests written as 64 lower-case hexadecimal digits.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vl {

// An incremental SHA-256 hasher.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // The digest of everything fed so far; the hasher starts over afterwards.
  std::string finishHex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The digest of a whole file, read in 1 MiB blocks.
Result<std::string> sha256File(const std::filesystem::path& path);

}  // namespace vl
