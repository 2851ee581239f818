#pragma once

// The one set of C-file helpers: files kept from child processes, and every
// failed step an error that reads like "<step> <path>: <reason>".

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "common/error.hpp"

namespace vl {

struct FileCloser {
  void operator()(std::FILE* f) const noexcept {
    if (f != nullptr) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

enum class Buffering {
  full,
  // Every block goes to the OS at once, so a failed write shows at that
  // block and nothing is left pending in user space when the file closes.
  none,
};

// Opens with fopen's mode.
Result<FilePtr> openFile(const std::filesystem::path& path, const char* mode,
                         Buffering buffering = Buffering::full);

// Positions the stream at an absolute offset (64-bit on every system).
Result<void> seekTo(std::FILE* f, std::int64_t offset, const std::filesystem::path& path);

Result<void> writeBlock(std::FILE* f, const char* data, std::size_t n,
                        const std::filesystem::path& path);

// Closes explicitly so that a late error is not lost.
Result<void> closeFile(FilePtr& f, const std::filesystem::path& path);

// Creates the directory with its missing parents.
Result<void> makeDirs(const std::filesystem::path& dir);

// The whole content of a file.
Result<std::string> readWholeFile(const std::filesystem::path& path);

}  // namespace vl
