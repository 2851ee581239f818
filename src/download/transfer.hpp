#pragma once

// The transfer of one file: the single stream or the chunked transfer,
// resumed from what is already on disk.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/context.hpp"
#include "common/error.hpp"
#include "download/manager.hpp"

namespace vl::download {

struct ChunkInfo {
  int Index = 0;
  std::int64_t StartByte = 0;
  std::int64_t EndByte = 0;
  std::int64_t Downloaded = 0;
};

// The http(s) URL of a manifest URL; the hub schemes resolve against the
// endpoints of `opts`.
Result<std::string> resolveURL(const std::string& url, const Options& opts);

// Resumes from the file's current size and picks the transfer by the
// declared size. With `writtenDigest`, a successful attempt that wrote the
// whole file in order (a resumed prefix read back first) leaves there the
// file's SHA-256, hashed as the bytes were written; otherwise it is left empty.
// With `retryAfter`, a failed attempt whose host asked for a pause (a 429 or
// 503 with "Retry-After") leaves that pause there, already capped.
// Requests to the Hugging Face hub's origin carry its token (remote.hpp).
Result<void> downloadFile(DownloadManager& m, const Context& ctx, const std::string& url,
                          const std::filesystem::path& dest, const std::string& id,
                          std::int64_t declaredSize,
                          std::optional<std::string>* writtenDigest = nullptr,
                          std::optional<Clock::duration>* retryAfter = nullptr);

// One GET, appended at `startOffset` when the server honours the range.
Result<void> downloadFileSingle(DownloadManager& m, const Context& ctx, const std::string& url,
                                const std::filesystem::path& dest, const std::string& id,
                                std::int64_t totalSize, std::int64_t startOffset,
                                std::optional<std::string>* writtenDigest = nullptr,
                                std::optional<Clock::duration>* retryAfter = nullptr);

// Byte ranges fetched in parallel and written at their offsets. The
// longest pause any chunk's host asked for goes to `retryAfter`.
Result<void> downloadFileConcurrent(DownloadManager& m, const Context& ctx,
                                    const std::string& url, const std::filesystem::path& dest,
                                    const std::string& id, std::int64_t totalSize,
                                    std::int64_t chunkSize, std::int64_t chunkLimit,
                                    std::optional<Clock::duration>* retryAfter = nullptr);

}  // namespace vl::download
