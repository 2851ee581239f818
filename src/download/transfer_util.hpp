#pragma once

// Small helpers shared by the transfers and the installer: block sizes,
// hashing a file already there and the parsing of a "Content-Range" header.

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/text.hpp"

namespace vl::download {
class DownloadManager;
}

namespace vl::download::detail {

inline constexpr std::size_t kBlockSize = 65536;
// How much a transfer writes before it hands that range to the disk: large
// enough for long sequential writes, small enough that the final flush of a
// completed file finds little left.
inline constexpr std::int64_t kWritebackStep = 8 << 20;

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
  std::optional<std::int64_t> total;  // none for "*"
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
  return ByteRange{*first, *last, parseInteger<std::int64_t>(v.substr(slash + 1))};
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
// stands for an unknown size, `connections` 0 for one stream.
void reportProgress(DownloadManager& m, const std::string& id, std::int64_t downloaded,
                    std::int64_t total, double speedBps, int connections = 0);

// While the run's task is paused: records and announces "paused" with these
// bytes, then waits for the resume. True when it waited.
Result<bool> waitWhilePaused(DownloadManager& m, const Context& ctx, const std::string& id,
                             std::int64_t downloaded, std::int64_t total);

inline double secondsSince(Clock::time_point from, Clock::time_point now) {
  return std::chrono::duration<double>(now - from).count();
}

}  // namespace vl::download::detail
