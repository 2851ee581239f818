#pragma once

// Descriptors that child processes do not inherit (close-on-exec on POSIX,
// not inheritable on Windows). Header-only so that common, which platform
// builds on, can use it as well.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <istream>
#include <memory>

namespace vl::platform {

// For descriptors a library opens without that flag, such as asio's
// sockets; `handle` as the library hands it out.
inline void keepFromChildren(std::intptr_t handle);

// The same for every descriptor open now: for those a library opens
// without the flag and does not hand out.
inline void keepAllFromChildren();

// fopen with fopen's modes.
inline std::FILE* openStdioFile(const std::filesystem::path& path, const char* mode);

// A binary input stream over the file; null when it cannot be opened
// (errno says why).
inline std::unique_ptr<std::istream> openReadStream(const std::filesystem::path& path);

}  // namespace vl::platform

#ifdef _WIN32
#include "platform/windows/descriptors.hpp"
#else
#include "platform/posix/descriptors.hpp"
#endif
