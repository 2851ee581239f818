// Chunked transfer: byte ranges fetched in parallel and written at their
// offsets into one file.

#include <algorithm>
#include <memory>
#include <span>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "common/log.hpp"
#include "download/manager.hpp"
#include "download/remote.hpp"
#include "download/stall_guard.hpp"
#include "download/transfer.hpp"
#include "download/transfer_util.hpp"
#include "http/client/http_client.hpp"

namespace vl::download {

namespace fs = std::filesystem;

namespace {

// State shared by the workers of one call. Each lock guards only the
// fields listed under it; a worker never holds two of them at once.
struct ChunkShared {
  ChunkShared(const Context& c, const std::string& u, const fs::path& d, const std::string& i)
      : ctx(c), url(u), dest(d), id(i) {}

  // These four are borrowed, not copied. They stay valid because downloadFileConcurrent joins
  // every worker before its arguments and chunk context go away.
  const Context& ctx;
  const std::string& url;
  const fs::path& dest;
  const std::string& id;
  std::int64_t total = 0;
  int numChunks = 0;

  std::mutex writeMu;
  // All chunks share this one handle and its single file position, so a seek and the write after
  // it must happen under one hold of writeMu.
  std::FILE* file = nullptr;

  std::mutex paceMu;
  PacingWindow window;

  std::mutex progressMu;
  // Bytes written by all chunks together, which is what progress and speed are computed from.
  std::int64_t aggregate = 0;
  Clock::time_point speedStart;
  Clock::time_point lastReport;

  std::shared_ptr<PauseController> pause;

  std::mutex errMu;
  std::vector<Error> errors;
  // The longest pause a chunk's host asked for.
  std::optional<Clock::duration> retryAfter;

  void askPause(Clock::duration d) {
    std::lock_guard lk(errMu);
    // With no pause stored yet, value_or(d) compares d with itself; afterwards only a longer one
    // replaces it. Requests of 5 s, 30 s and 10 s leave 30 s.
    retryAfter = std::max(retryAfter.value_or(d), d);
  }

  void queue(Error e) {
    std::lock_guard lk(errMu);
    errors.push_back(std::move(e));
  }
};

// The caller must hold progressMu, since this reads aggregate and moves lastReport. The speed is
// the average since speedStart over all chunks, not a recent rate.
void reportChunkProgress(DownloadManager& m, ChunkShared& sh, Clock::time_point now) {
  double elapsed = detail::secondsSince(sh.speedStart, now);
  double speed = elapsed > 0 ? static_cast<double>(sh.aggregate) / elapsed : 0;
  detail::reportProgress(m, sh.id, sh.aggregate, sh.total, speed);
  sh.lastReport = Clock::now();
}

// One chunk worker; every way out either queues exactly one error or
// leaves the chunk complete.
void runChunk(DownloadManager& m, ChunkShared& sh, const ChunkInfo c) {
  const Context& ctx = sh.ctx;
  if (auto w = sh.pause->WaitForResume(ctx); !w) return sh.queue(w.error());

  httpc::Request req{.method = "GET",
                    .url = sh.url,
                    .headers = {{"Range", fmt::format("bytes={}-{}", c.StartByte, c.EndByte)}},
                    .bearerToken = bearerFor(sh.url, m.options())};
  StallGuard guard(ctx, m.options().stallTimeout, m.options().startThread);
  if (auto s = guard.started(); !s) {
    return sh.queue(Error::wrap(s.error(), "chunk {}: {}", c.Index, s.error()));
  }
  // The guard is armed only around the send and each read, so time spent paused, writing to disk
  // or sleeping for the speed limit falls outside the armed spans.
  guard.arm();
  auto sent = m.http().send(guard.context(), req);
  guard.disarm();
  if (!sent) {
    // A stall is asked about first, so that the guard explains the failure instead of the plain
    // transport error being reported.
    if (guard.stalled()) return sh.queue(guard.explain(sent.error()));
    return sh.queue(Error::wrap(sent.error(), "chunk {} download error: {}", c.Index, sent.error()));
  }
  std::unique_ptr<httpc::Response> resp = std::move(*sent);
  // A 200 carries the whole file; none of it belongs at this chunk's offset.
  if (resp->status() != 206) {
    if (auto wait = askedPause(*resp, m.options())) sh.askPause(*wait);
    return sh.queue(Error(fmt::format("chunk {} {}", c.Index, statusError(*resp, m.options()))));
  }
  auto cr = resp->header("Content-Range");
  auto range = cr ? detail::parseContentRange(*cr) : std::nullopt;
  // A 206 may still cover another range than the one asked for. Its bytes would land at the wrong
  // offset, so both ends must match exactly.
  if (!range || range->first != c.StartByte || range->last != c.EndByte) {
    return sh.queue(Error(fmt::format("chunk {} unexpected Content-Range {} for bytes {}-{}",
                                      c.Index, cr.value_or("(none)"), c.StartByte, c.EndByte)));
  }

  // Both ends are inclusive: bytes 12-23 are 12 bytes.
  const std::int64_t length = c.EndByte - c.StartByte + 1;
  const Clock::duration minAge = m.options().chunkPacingMinAge;
  const Clock::duration interval = m.options().progressInterval;
  auto buf = std::make_unique<char[]>(detail::kBlockSize);
  std::int64_t got = 0;
  for (;;) {
    // Checked before every block, so a pause or cancellation takes effect between blocks and never
    // halfway through a write.
    if (auto w = sh.pause->WaitForResume(ctx); !w) return sh.queue(w.error());
    if (auto e = ctx.err()) return sh.queue(*e);

    guard.arm();
    auto r = resp->read(std::span<char>(buf.get(), detail::kBlockSize));
    guard.disarm();
    if (!r) {
      if (guard.stalled()) return sh.queue(guard.explain(r.error()));
      return sh.queue(Error::wrap(r.error(), "chunk {} read error: {}", c.Index, r.error()));
    }
    const auto n = static_cast<std::int64_t>(*r);
    if (m.options().onChunkBlock) m.options().onChunkBlock(c.Index);
    if (n == 0) {
      // A short body would leave a hole that the final truncation cannot mend.
      if (got != length) {
        return sh.queue(Error(
            fmt::format("chunk {} ended after {} of {} bytes", c.Index, got, length)));
      }
      logf("[Download] {} chunk {}/{} completed ({} bytes)\n", sh.id, c.Index + 1, sh.numChunks,
           got);
      return;
    }
    // Tested before writing, because surplus bytes would overwrite the start of the next chunk's
    // range. With length 10 and got 8, a block of 4 is refused.
    if (got + n > length) {
      return sh.queue(Error(
          fmt::format("chunk {} received more than its {} bytes", c.Index, length)));
    }

    {
      std::lock_guard lk(sh.writeMu);
      // The seek is repeated for each block, as another chunk may have moved the position since
      // this one's last write.
      auto w = seekTo(sh.file, c.StartByte + got, sh.dest);
      if (w) w = writeBlock(sh.file, buf.get(), static_cast<std::size_t>(n), sh.dest);
      if (!w) {
        return sh.queue(Error::wrap(w.error(), "chunk {} write error: {}", c.Index, w.error()));
      }
    }
    {
      // Held through the sleep so that the limit holds for all chunks together.
      std::lock_guard lk(sh.paceMu);
      m.pace(sh.window, n, minAge, ctx);
    }
    {
      std::lock_guard lk(sh.progressMu);
      sh.aggregate += n;
      Clock::time_point now = Clock::now();
      if (now - sh.lastReport > interval) reportChunkProgress(m, sh, now);
    }
    // Advanced only after the write, since got also gives the offset of the next block within the
    // chunk.
    got += n;
  }
}

}  // namespace

Result<void> downloadFileConcurrent(DownloadManager& m, const Context& ctx,
                                    const std::string& url, const fs::path& dest,
                                    const std::string& id, std::int64_t totalSize,
                                    std::int64_t chunkSize, std::int64_t chunkLimit,
                                    std::optional<Clock::duration>* retryAfter) {
  if (retryAfter != nullptr) retryAfter->reset();
  // Ranges can only be planned for a known size.
  if (totalSize < 1) return fail("invalid size {} for a chunked download", totalSize);

  // The "w+b" mode empties an existing file, so every call starts from nothing rather than
  // resuming.
  auto opened = openFile(dest, "w+b", Buffering::none);
  if (!opened) return fail(opened.error());
  FilePtr file = std::move(*opened);

  chunkLimit = std::max<std::int64_t>(chunkLimit, 1);
  // Without a usable chunk size the total is split by the limit. For 100 bytes and a limit of 8
  // the size is 12, which rounds up to 9 chunks; the cap below brings that back to 8. For 3 bytes
  // the quotient is 0, so the size becomes 1 and 3 chunks result.
  if (chunkSize < 1) chunkSize = std::max<std::int64_t>(totalSize / chunkLimit, 1);
  std::int64_t numChunks = (totalSize + chunkSize - 1) / chunkSize;
  if (numChunks > chunkLimit) {
    numChunks = chunkLimit;
    chunkSize = totalSize / chunkLimit;
  }
  logf("[Download] {} downloading in {} chunks of ~{} MB each\n", id, numChunks,
       chunkSize / 1048576);

  std::vector<ChunkInfo> chunks;
  chunks.reserve(static_cast<std::size_t>(numChunks));
  for (std::int64_t i = 0; i < numChunks; ++i) {
    ChunkInfo c;
    c.Index = static_cast<int>(i);
    c.StartByte = chunkSize * i;
    // The last chunk takes the remainder: with 100 bytes in 8 chunks of 12, it covers 84-99, which
    // is 16 bytes, so the ranges cover the file without gap or overlap.
    c.EndByte = i == numChunks - 1 ? totalSize - 1 : chunkSize * (i + 1) - 1;
    chunks.push_back(c);
  }

  // Ends the chunks early when not all of them can be started.
  auto [chunkCtx, stopChunks] = withCancel(ctx);
  ChunkShared sh(chunkCtx, url, dest, id);
  sh.total = totalSize;
  sh.numChunks = static_cast<int>(numChunks);
  sh.file = file.get();
  Clock::time_point now = Clock::now();
  sh.speedStart = now;
  sh.lastReport = now;
  sh.window = PacingWindow{now, 0};
  sh.pause = std::make_shared<PauseController>();
  m.tasks().attachPauseController(id, sh.pause);

  std::vector<std::thread> workers;
  workers.reserve(chunks.size());
  std::optional<Error> refused;
  for (const ChunkInfo& c : chunks) {
    // The chunk is captured by value because c is the loop's variable; m and sh are captured by
    // reference and must outlive the thread, which the join below ensures.
    auto t = m.options().startThread([&m, &sh, c] { runChunk(m, sh, c); });
    if (!t) {
      // The chunks already running stop at their next read.
      refused = Error::wrap(t.error(), "chunk {}: {}", c.Index, t.error());
      stopChunks();
      break;
    }
    workers.push_back(std::move(*t));
  }
  // Every started worker is joined on the refused path too. After this no other thread uses sh, so
  // its errors, retryAfter and aggregate are read without locks and the file can be closed.
  for (auto& t : workers) t.join();
  stopChunks();

  // The refusal comes before the queued errors, which may be mere results of the cancellation it
  // caused. The caller's retryAfter stays empty in this case.
  if (refused) return fail(*refused);
  if (retryAfter != nullptr) *retryAfter = sh.retryAfter;
  // Of several failures only the one queued last is returned.
  if (!sh.errors.empty()) return fail(sh.errors.back());

  logf("[Download] {} all chunks completed, total: {} bytes\n", id, sh.aggregate);
  if (auto c = closeFile(file, dest); !c) return c;
  std::error_code ec;
  // Each chunk has delivered exactly its length by now, so aggregate equals totalSize. A failed
  // resize is only logged and the download still succeeds.
  fs::resize_file(dest, static_cast<std::uintmax_t>(sh.aggregate), ec);
  if (ec) {
    logf("[Download] {} warning: could not truncate file to actual size: {}\n", id,
         systemError("truncate", dest.string(), ec.value()));
  }
  return {};
}

}  // namespace vl::download
