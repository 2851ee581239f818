// Single-stream transfer of one file, and the choice between it and the
// segmented transfer.

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <system_error>

#include "common/files.hpp"
#include "common/log.hpp"
#include "download/hashing_writer.hpp"
#include "download/manager.hpp"
#include "download/remote.hpp"
#include "download/stall_guard.hpp"
#include "download/transfer.hpp"
#include "download/transfer_util.hpp"
#include "http/client/http_client.hpp"
#include "platform/platform.hpp"
#include "sys/text.hpp"

namespace vl::download {

namespace fs = std::filesystem;
using detail::secondsSince;

Result<std::string> resolveURL(const std::string& url, const Options& opts) {
  constexpr std::string_view hf = "huggingface://";
  constexpr std::string_view ms = "modelscope://";
  if (url.starts_with(hf)) {
    return fmt::format("{}/{}/resolve/main/", opts.huggingFaceEndpoint, url.substr(hf.size()));
  }
  if (url.starts_with(ms)) {
    return fmt::format("{}/models/{}/resolve/master/", opts.modelScopeEndpoint,
                       url.substr(ms.size()));
  }
  if (url.starts_with("http://") || url.starts_with("https://")) return url;
  return fail("unsupported URL protocol: {}", url);
}

Result<void> downloadFile(DownloadManager& m, const Context& ctx, const std::string& url,
                          const fs::path& dest, const std::string& id, std::int64_t declaredSize,
                          std::optional<std::string>* writtenDigest,
                          std::optional<Clock::duration>* retryAfter) {
  const Options& opts = m.options();
  if (writtenDigest != nullptr) writtenDigest->reset();
  if (retryAfter != nullptr) retryAfter->reset();
  auto resolved = resolveURL(url, opts);
  if (!resolved) return fail(resolved.error());

  if (fs::path parent = dest.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(sys::osPath(parent), ec);
    if (ec) return fail(systemError("mkdir", parent.string(), ec.value()));
  }

  if (opts.connectionsPerFile > 1 && declaredSize > 0 &&
      (declaredSize >= opts.segmentedMinSize || declaredSize > opts.chunkThreshold)) {
    return downloadFileSegmented(m, ctx, url, *resolved, dest, id, declaredSize, writtenDigest,
                                 retryAfter);
  }
  // Left by a segmented attempt: only its prefix from byte 0 is a file to append to.
  if (auto r = keepRecordedPrefix(dest); !r) return r;

  std::int64_t startOffset = 0;
  std::error_code ec;
  auto size = fs::file_size(sys::osPath(dest), ec);
  if (!ec && size > 0) {
    startOffset = static_cast<std::int64_t>(size);
    logf("[Download] {} resuming from {} bytes\n", id, startOffset);
  }
  return downloadFileSingle(m, ctx, *resolved, dest, id, declaredSize, startOffset,
                            writtenDigest, retryAfter);
}

namespace {

double percentOf(std::int64_t downloaded, std::int64_t total) {
  if (total > 0) return static_cast<double>(downloaded) / static_cast<double>(total) * 100;
  // Unknown size: the MiB received so far, never claiming completion.
  return std::min(static_cast<double>(downloaded) / 1048576.0, 99.0);
}

}  // namespace

void detail::reportProgress(DownloadManager& m, const std::string& id, std::int64_t downloaded,
                            std::int64_t total, double speedBps, int connections) {
  const double percent = percentOf(downloaded, total);
  m.state().updateProgress(id, DownloadState{.Status = kStatusDownloading,
                                             .ProgressPercent = percent,
                                             .DownloadedBytes = downloaded,
                                             .TotalBytes = total,
                                             .SpeedBps = speedBps,
                                             .Error = {}});
  m.notifyProgress(ProgressEvent{.ResourceID = id,
                                 .Status = kStatusDownloading,
                                 .ProgressPct = percent,
                                 .DownloadedB = downloaded,
                                 .TotalB = total,
                                 .SpeedBps = speedBps,
                                 .CurrentChunk = 0,
                                 .TotalChunks = 0,
                                 .Connections = connections});
}

namespace {

using Block = std::array<char, detail::kBlockSize>;

// Sends the GET, from `startOffset` when part of the file is on disk. A 416
// means nothing lies past our offset: when the server's file is exactly as
// long as ours, the earlier run got every byte and was stopped before
// recording it (killed while verifying or unpacking), and null is returned
// so that the file goes on to verification. Any other answer means our
// bytes are not a prefix of the server's file: it starts again from zero.
Result<std::unique_ptr<httpc::Response>> requestBody(const httpc::Client& client,
                                                    StallGuard& guard, const std::string& url,
                                                    const std::string& bearer,
                                                    const fs::path& dest, const std::string& id,
                                                    std::int64_t& startOffset) {
  for (;;) {
    httpc::Request req{.method = "GET", .url = url, .headers = {}, .bearerToken = bearer};
    if (startOffset > 0) req.headers.emplace_back("Range", fmt::format("bytes={}-", startOffset));
    guard.arm();
    auto sent = client.send(guard.context(), req);
    guard.disarm();
    if (!sent) return fail(guard.explain(sent.error()));
    std::unique_ptr<httpc::Response> resp = std::move(*sent);
    if (startOffset == 0 || resp->status() != 416) return resp;

    auto cr = resp->header("Content-Range");
    auto remote = cr ? detail::parseUnsatisfiedRange(*cr) : std::nullopt;
    if (remote && *remote == startOffset) {
      logf("[Download] {} already holds all {} bytes\n", id, startOffset);
      return nullptr;
    }
    logf("[Download] {} partial file of {} bytes does not fit the server's file ({}), restarting from beginning\n",
         id, startOffset, cr.value_or("no size given"));
    resp.reset();
    std::error_code ec;
    fs::resize_file(sys::osPath(dest), 0, ec);
    if (ec) return fail(systemError("truncate", dest.string(), ec.value()));
    startOffset = 0;
  }
}

// Opens the destination for the answer: a 206 appends at the offset, a 200
// writes from zero (and sets the offset to zero).
Result<FilePtr> openDestination(const httpc::Response& resp, const Options& opts,
                                const fs::path& dest, const std::string& id,
                                std::int64_t& startOffset) {
  const int status = resp.status();
  if (startOffset > 0 && status == 206) {
    // Bytes placed anywhere but at the offset would corrupt the file.
    auto cr = resp.header("Content-Range");
    auto range = cr ? detail::parseContentRange(*cr) : std::nullopt;
    if (!range || range->first != startOffset) {
      return fail("unexpected Content-Range {} for offset {}", cr.value_or("(none)"),
                  startOffset);
    }
    // "r+" never creates: a vanished file must not receive a tail at byte 0.
    auto f = openFile(dest, "r+b", Buffering::none);
    if (!f) return fail(f.error());
    if (std::fseek(f->get(), 0, SEEK_END) != 0) {
      return fail(systemError("seek", dest.string(), errno));
    }
    return f;
  }
  if (status != 200) return fail(statusError(resp, opts));
  if (startOffset > 0) {
    logf("[Download] {} server doesn't support resume, restarting from beginning\n", id);
    startOffset = 0;
  }
  return openFile(dest, "w+b", Buffering::none);
}

}  // namespace

// While the run's task is paused: records and announces "paused", then
// waits for the resume. True when it waited. The task's lock is held only
// to look: the save waits for the disk, and Pause and Resume must not.
Result<bool> detail::waitWhilePaused(DownloadManager& m, const Context& ctx,
                                     const std::string& id, std::int64_t downloaded,
                                     std::int64_t total) {
  auto task = m.tasks().find(id);
  if (!task) return false;
  {
    std::lock_guard lk(task->mu);
    if (!task->Paused) return false;
  }
  m.state().updateResource(id, DownloadState{.Status = kStatusPaused,
                                             .ProgressPercent = percentOf(downloaded, total),
                                             .DownloadedBytes = downloaded,
                                             .TotalBytes = total,
                                             .SpeedBps = 0,
                                             .Error = {}});
  m.notifyStatusChange(id, kStatusPaused);
  Signal resume;
  {
    // A resume during the save leaves nothing to wait for.
    std::lock_guard lk(task->mu);
    if (!task->Paused) return true;
    resume = task->ResumeChan;
  }
  logf("[Download] {} waiting for resume...\n", id);
  if (auto w = waitSignal(ctx, resume); !w) return fail(w.error());
  logf("[Download] {} resuming download...\n", id);
  return true;
}

Result<void> downloadFileSingle(DownloadManager& m, const Context& ctx, const std::string& url,
                                const fs::path& dest, const std::string& id,
                                std::int64_t totalSize, std::int64_t startOffset,
                                std::optional<std::string>* writtenDigest,
                                std::optional<Clock::duration>* retryAfter) {
  if (writtenDigest != nullptr) writtenDigest->reset();
  if (retryAfter != nullptr) retryAfter->reset();
  StallGuard guard(ctx, m.options().stallTimeout, m.options().startThread);
  if (auto s = guard.started(); !s) return s;
  auto requested =
      requestBody(m.http(), guard, url, bearerFor(url, m.options()), dest, id, startOffset);
  if (!requested) return fail(requested.error());
  if (*requested == nullptr) return {};  // the file on disk is already whole
  std::unique_ptr<httpc::Response> resp = std::move(*requested);
  const int status = resp->status();
  if (retryAfter != nullptr) *retryAfter = askedPause(*resp, m.options());

  Block buf;
  auto opened = openDestination(*resp, m.options(), dest, id, startOffset);
  if (!opened) return fail(opened.error());
  FilePtr file = std::move(*opened);
  // Hashing as the bytes are written spares verification a second pass: the
  // body is received into the writer's ring, written and hashed from there
  // by threads of their own. Declared after the file, so that it stops
  // before the file is closed.
  std::optional<HashingWriter> writer;
  if (writtenDigest != nullptr) {
    writer.emplace(file.get(), dest, startOffset, HashingWriter::kDefaultRing,
                   m.options().startThread);
    if (auto s = writer->started(); !s) return s;
  }
  if (writer && startOffset > 0) {
    // The part already on disk is read back once, in order, before the tail.
    struct PrefixHasher {
      HashingWriter& w;
      void update(std::string_view data) { w.hashPrefix(data); }
    } prefix{*writer};
    if (!detail::hashExisting(file.get(), prefix, buf)) writer.reset();
    if (std::fseek(file.get(), 0, SEEK_END) != 0) {
      return fail(systemError("seek", dest.string(), errno));
    }
  }

  auto cl = resp->header("Content-Length");
  const auto contentLength = cl ? parseInteger<std::int64_t>(*cl) : std::nullopt;
  std::int64_t total = totalSize;
  if (total == 0 && contentLength) total = *contentLength + (status == 206 ? startOffset : 0);
  // A body of undeclared length ends only when the server closes: held to
  // the manifest's size, a mirror cannot fill the disk with it.
  const std::int64_t sizeCap = !contentLength && totalSize > 0 ? totalSize : -1;

  std::int64_t downloaded = startOffset;
  // Where the range not yet handed to the disk begins.
  std::int64_t writebackFrom = startOffset;
  std::int64_t speedBase = startOffset;
  Clock::time_point speedStart = Clock::now();
  Clock::time_point lastReport = speedStart;
  PacingWindow window{speedStart, 0};

  for (;;) {
    if (auto e = ctx.err()) return fail(*e);
    auto paused = detail::waitWhilePaused(m, ctx, id, downloaded, total);
    if (!paused) return fail(paused.error());
    if (*paused) {
      window = PacingWindow{Clock::now(), 0};
      speedStart = Clock::now();
      speedBase = downloaded;
      continue;
    }

    std::span<char> into(buf.data(), buf.size());
    if (writer) {
      // Waits only while the ring is full.
      into = writer->space(buf.size());
      if (into.empty()) return fail(*writer->writeError());
    }
    guard.arm();
    auto got = resp->read(into);
    guard.disarm();
    if (!got) return fail(guard.explain(got.error()));
    const std::size_t n = *got;
    if (n == 0) {
      if (writer) {
        // A large file's last flush runs while the hasher finishes.
        auto digest = writer->finish(downloaded >= detail::kWritebackStep);
        if (!digest) return fail(digest.error());
        *writtenDigest = std::move(*digest);
      }
      return {};
    }
    if (sizeCap >= 0 && downloaded + static_cast<std::int64_t>(n) > sizeCap) {
      return fail("body exceeds the declared size of {} bytes", sizeCap);
    }

    if (writer) {
      writer->commit(n);
    } else if (auto w = writeBlock(file.get(), buf.data(), n, dest); !w) {
      return w;
    }
    downloaded += static_cast<std::int64_t>(n);
    // The writer hands its own ranges to the disk.
    if (!writer && downloaded - writebackFrom >= detail::kWritebackStep) {
      platform::startWriteback(file.get(), writebackFrom, downloaded - writebackFrom);
      writebackFrom = downloaded;
    }
    m.pace(window, static_cast<std::int64_t>(n), Clock::duration::zero(), ctx);

    Clock::time_point now = Clock::now();
    if (now - lastReport > m.options().progressInterval) {
      double elapsed = secondsSince(speedStart, now);
      double speed = elapsed > 0 ? static_cast<double>(downloaded - speedBase) / elapsed : 0;
      detail::reportProgress(m, id, downloaded, total, speed);
      lastReport = Clock::now();
    }
  }
}

}  // namespace vl::download
