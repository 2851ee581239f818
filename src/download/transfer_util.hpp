#pragma once

// Small helpers shared by the transfers and the installer: owned C files,
// whole-block writes and the parsing of a "Content-Range" header.

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/text.hpp"
#include "platform/descriptors.hpp"
#include "platform/platform.hpp"

namespace vl::download {
class DownloadManager;
}

namespace vl::download::detail {

inline constexpr std::size_t kBlockSize = 65536;
// How much a transfer writes before it hands that range to the disk: large
// enough for long sequential writes, small enough that the final flush of a
// completed file finds little left.
inline constexpr std::int64_t kWritebackStep = 8 << 20;

struct FileCloser {
  void operator()(std::FILE* f) const noexcept {
    if (f != nullptr) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Opens with fopen's mode. The stream is unbuffered: every block goes to the
// OS at once, so a failed write shows at that block and nothing is left
// pending in user space when the file is closed.
inline Result<FilePtr> openFile(const std::filesystem::path& path, const char* mode) {
  errno = 0;
  FilePtr f(platform::openStdioFile(path, mode));
  if (!f) return fail(systemError("open", path.string(), errno != 0 ? errno : EIO));
  std::setvbuf(f.get(), nullptr, _IONBF, 0);
  return f;
}

// Positions the stream at an absolute offset (64-bit on every system).
inline Result<void> seekTo(std::FILE* f, std::int64_t offset, const std::filesystem::path& path) {
  if (!platform::seekFile(f, offset)) return fail(systemError("seek", path.string(), errno != 0 ? errno : EIO));
  return {};
}

inline Result<void> writeBlock(std::FILE* f, const char* data, std::size_t n,
                               const std::filesystem::path& path) {
  errno = 0;
  if (std::fwrite(data, 1, n, f) != n) {
    return fail(systemError("write", path.string(), errno != 0 ? errno : EIO));
  }
  return {};
}

// Closes explicitly so that a late error is not lost.
inline Result<void> closeFile(FilePtr& f, const std::filesystem::path& path) {
  std::FILE* raw = f.release();
  errno = 0;
  if (raw != nullptr && std::fclose(raw) != 0) {
    return fail(systemError("close", path.string(), errno != 0 ? errno : EIO));
  }
  return {};
}

// Feeds the file's content from its start to its end to the hasher `h`
// (anything with update(string_view)), leaving the stream at the end. False
// when it cannot be read whole.
template <class Hasher, std::size_t N>
bool hashExisting(std::FILE* f, Hasher& h, std::array<char, N>& buf) {
  if (std::fseek(f, 0, SEEK_SET) != 0) return false;
  for (;;) {
    std::size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (n > 0) h.update(std::string_view(buf.data(), n));
    if (n < buf.size()) return std::ferror(f) == 0;
  }
}

struct ByteRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
};

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*").
inline std::optional<ByteRange> parseContentRange(std::string_view v) {
  constexpr std::string_view unit = "bytes ";
  if (!v.starts_with(unit)) return std::nullopt;
  v.remove_prefix(unit.size());
  auto dash = v.find('-');
  auto slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  auto first = parseInteger<std::int64_t>(v.substr(0, dash));
  auto last = parseInteger<std::int64_t>(v.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *first < 0 || *last < *first) return std::nullopt;
  return ByteRange{*first, *last};
}

// The size named by the "Content-Range" of a 416 answer: "bytes */SIZE".
inline std::optional<std::int64_t> parseUnsatisfiedRange(std::string_view v) {
  constexpr std::string_view prefix = "bytes */";
  if (!v.starts_with(prefix)) return std::nullopt;
  auto n = parseInteger<std::int64_t>(v.substr(prefix.size()));
  if (!n || *n < 0) return std::nullopt;
  return n;
}

// Records and announces a transfer's progress as "downloading"; `total` 0
// stands for an unknown size.
void reportProgress(DownloadManager& m, const std::string& id, std::int64_t downloaded,
                    std::int64_t total, double speedBps);

inline double secondsSince(Clock::time_point from, Clock::time_point now) {
  return std::chrono::duration<double>(now - from).count();
}

}  // namespace vl::download::detail
