#pragma once

// Installation steps after a verified download.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "common/context.hpp"
#include "common/error.hpp"
#include "platform/platform.hpp"

namespace vl::download {

// Free bytes on the file system of an existing path.
using FreeSpaceProbe = std::function<Result<std::uint64_t>(const std::filesystem::path&)>;

// Unpacks a ZIP archive flat into `targetDir` (entry names lose their
// folders and can never leave the target). The archive must fit in the free
// space that `freeDiskSpace` reports (the system's when empty). A file
// already at an output path is removed first, waiting as `held` says while
// another program holds it.
Result<void> extractFile(const std::filesystem::path& archive,
                         const std::filesystem::path& targetDir, const std::string& format,
                         const FreeSpaceProbe& freeDiskSpace = {},
                         const platform::HeldFileOptions& held = {}, const Context& ctx = {});

struct PostInstallLimits {
  Clock::duration limit = std::chrono::minutes(30);
  Clock::duration drain = std::chrono::milliseconds(500);
};

// Runs the post-install command from the application root, with the
// embedded Python first on the search path. The context's end, or the
// limit, ends the command's whole process tree.
Result<void> runPostInstall(const std::string& command, const std::filesystem::path& appRoot,
                            const Context& ctx = {}, const PostInstallLimits& limits = {});

}  // namespace vl::download
