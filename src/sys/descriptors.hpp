#pragma once

// Files and descriptors that child processes do not inherit (close-on-exec
// on POSIX, not inheritable on Windows). The ground floor: everything
// above, common included, opens its files through here.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <istream>
#include <memory>

namespace vl::sys {

// For descriptors a library opens without that flag, such as asio's
// sockets; `handle` as the library hands it out.
void keepFromChildren(std::intptr_t handle);

// Readies a listening socket before its bind. POSIX: the address may be
// bound again while old connections linger. Windows: no other program may
// bind the same port beside it (there the reuse flag would let one).
void prepareListenSocket(std::intptr_t handle);

// The same for every descriptor open now: for those a library opens
// without the flag and does not hand out.
void keepAllFromChildren();

// fopen with fopen's modes.
std::FILE* openStdioFile(const std::filesystem::path& path, const char* mode);

// A binary input stream over the file; null when it cannot be opened
// (errno says why).
std::unique_ptr<std::istream> openReadStream(const std::filesystem::path& path);

// Positions a stream at an absolute 64-bit offset; false on failure (errno set).
bool seekFile(std::FILE* f, std::int64_t offset);

}  // namespace vl::sys
