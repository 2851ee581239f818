#pragma once

// Files that hold a secret, such as the release signing key.

#include <filesystem>
#include <string_view>

#include "common/error.hpp"

namespace vl::platform {

// Creates `path` holding `data`, readable and writable by its owner alone.
// Fails when the file exists: a secret is never overwritten.
Result<void> writePrivateFile(const std::filesystem::path& path, std::string_view data);

// Fails unless `path` is a regular file that no one but its owner may read
// or write. The message names the file and says how to fix it.
Result<void> checkPrivateFile(const std::filesystem::path& path);

}  // namespace vl::platform
