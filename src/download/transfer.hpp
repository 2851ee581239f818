#pragma once

// The transfer of one file: the single stream or several connections,
// resumed from what is already on disk.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/context.hpp"
#include "common/error.hpp"
#include "download/manager.hpp"

namespace vl::download {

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

// The file over several connections at once, each fetching ranges of it
// and writing them at their offsets; which ranges are on disk is kept in
// the control file beside it (controlPath), so that a later attempt
// fetches only the rest. `url` is the manifest's URL, resolved again when
// a signed link expires; `resolved` what it resolves to now. Falls back
// to the single stream from zero when the host does not serve ranges of
// this one file of `totalSize` bytes.
Result<void> downloadFileSegmented(DownloadManager& m, const Context& ctx, const std::string& url,
                                   const std::string& resolved,
                                   const std::filesystem::path& dest, const std::string& id,
                                   std::int64_t totalSize,
                                   std::optional<std::string>* writtenDigest = nullptr,
                                   std::optional<Clock::duration>* retryAfter = nullptr);

// The control file of a segmented transfer to `dest`.
std::filesystem::path controlPath(const std::filesystem::path& dest);
// Turns what a segmented attempt left into a file to append to: the file
// cut to the contiguous prefix its control file records, which goes.
Result<void> keepRecordedPrefix(const std::filesystem::path& dest);

}  // namespace vl::download
