// Segmented transfer: one file over several connections, each fetching
// ranges and writing them at their offsets, resumable from the control
// file that records which ranges are on disk.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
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

namespace {

// Bytes [first, end).
struct Span {
  std::int64_t first = 0;
  std::int64_t end = 0;
};

// What the control file holds: the file's size, the validator its ranges
// were fetched under (the first answer's ETag, else its Last-Modified),
// and the ranges on disk.
struct Control {
  std::int64_t size = 0;
  std::string validator;
  std::vector<Span> done;
};

std::string encodeControl(const Control& c) {
  std::string out = fmt::format("size {}\nvalidator {}\nranges", c.size, c.validator);
  for (const Span& s : c.done) out += fmt::format(" {}-{}", s.first, s.end);
  out += '\n';
  return out;
}

std::optional<Control> parseControl(std::string_view text) {
  Control c;
  bool haveSize = false, haveRanges = false;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.starts_with("size ")) {
      auto n = parseInteger<std::int64_t>(line.substr(5));
      if (!n || *n < 0) return std::nullopt;
      c.size = *n;
      haveSize = true;
    } else if (line.starts_with("validator ")) {
      c.validator = std::string(line.substr(10));
    } else if (line.starts_with("ranges")) {
      haveRanges = true;
      std::string_view rest = line.substr(6);
      std::int64_t last = 0;
      while (!rest.empty()) {
        rest.remove_prefix(std::min<std::size_t>(1, rest.size()));  // the space
        auto sp = rest.find(' ');
        std::string_view item = rest.substr(0, sp);
        rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp);
        auto dash = item.find('-');
        if (dash == std::string_view::npos) return std::nullopt;
        auto a = parseInteger<std::int64_t>(item.substr(0, dash));
        auto b = parseInteger<std::int64_t>(item.substr(dash + 1));
        if (!a || !b || *a < last || *b <= *a) return std::nullopt;
        c.done.push_back({*a, *b});
        last = *b;
      }
    }
  }
  if (!haveSize || !haveRanges) return std::nullopt;
  if (!c.done.empty() && c.done.back().end > c.size) return std::nullopt;
  return c;
}

// The parts of [0, size) outside `done` (sorted, disjoint).
std::vector<Span> complement(const std::vector<Span>& done, std::int64_t size) {
  std::vector<Span> out;
  std::int64_t at = 0;
  for (const Span& s : done) {
    if (s.first > at) out.push_back({at, s.first});
    at = std::max(at, s.end);
  }
  if (at < size) out.push_back({at, size});
  return out;
}

// A strong ETag, as opposed to a date.
bool isETag(std::string_view v) { return v.starts_with('"'); }

// For a control file about to be written again or whose file was cut to
// nothing: one that stays does no harm.
void removeQuietly(const fs::path& p) { (void)platform::removeFile(p, {.limit = {}}); }

// One connection's piece of the file: bytes [start, pos) are written,
// [pos, claimed) are being written, the rest up to `end` is to come. A
// split moves `end` down, never below `claimed`.
struct Piece {
  bool active = false;
  std::int64_t pos = 0;
  std::int64_t claimed = 0;
  std::int64_t end = 0;
};

// Why a segment ended.
enum class Outcome { done, failed, restart, stopped };

// State shared by the connections of one call. `mu` guards the fields
// under it and is never held across a request, a read, a write or a
// callback.
struct Shared {
  Shared(DownloadManager& mgr, const Context& c, const std::string& u, const fs::path& d,
         const std::string& i, std::int64_t t)
      : m(mgr), ctx(c), manifestURL(u), dest(d), control(controlPath(d)), id(i), total(t),
        pacer(mgr.options().chunkPacingMinAge) {}

  DownloadManager& m;
  const Context& ctx;
  const std::string& manifestURL;
  const fs::path& dest;
  const fs::path control;
  const std::string& id;
  const std::int64_t total;
  SharedPacer pacer;
  std::shared_ptr<PauseController> pause = std::make_shared<PauseController>();
  CancelFunc stopAll;

  std::mutex mu;
  std::condition_variable cv;  // the hasher waits on it for the prefix to grow
  std::string resolved;        // the manifest URL resolved
  std::string target;          // where ranges are asked for: the last redirect's end
  std::string validator;
  std::vector<Span> pending;   // sorted; nobody fetches them yet
  std::vector<Piece> pieces;   // one per connection
  std::int64_t recorded = 0;   // bytes the control file says are on disk
  std::int64_t unrecorded = 0; // written since the last record began
  std::int64_t received = 0;   // written in this call
  std::int64_t speedFrom = 0;  // `received` when the speed clock started
  Clock::time_point speedStart;
  Clock::time_point lastSave;
  Clock::time_point lastReport;
  int open = 0;                // connections still running
  bool pauseRecorded = false;
  bool hasherStop = false;
  bool hasherAbort = false;
  std::optional<std::string> restartReason;
  std::optional<Error> lastError;
  std::optional<Clock::duration> retryAfter;

  std::atomic<bool> saving{false};

  bool complete() const {
    auto d = doneNow();
    return d.size() == 1 && d[0].first == 0 && d[0].end == total;
  }

  // The first byte not yet on disk: what the hasher may read up to.
  std::int64_t prefixEnd() const {
    std::int64_t at = total;
    if (!pending.empty()) at = pending.front().first;
    for (const Piece& p : pieces) {
      if (p.active) at = std::min(at, p.pos);
    }
    return at;
  }

  // Ranges on disk now (with mu held).
  std::vector<Span> doneNow() const {
    std::vector<Span> missing = pending;
    for (const Piece& p : pieces) {
      if (p.active && p.pos < p.end) missing.push_back({p.pos, p.end});
    }
    std::sort(missing.begin(), missing.end(),
              [](const Span& a, const Span& b) { return a.first < b.first; });
    return complement(missing, total);
  }

  void giveBack(Span s) {
    if (s.end <= s.first) return;
    auto at = std::lower_bound(pending.begin(), pending.end(), s,
                               [](const Span& a, const Span& b) { return a.first < b.first; });
    pending.insert(at, s);
  }

  // Hands connection `i` its next piece: the lowest range nobody fetches
  // (up to a segment), else the larger half of the largest remainder.
  bool takeWork(std::size_t i) {
    const Options& o = m.options();
    Piece& me = pieces[i];
    if (!pending.empty()) {
      Span s = pending.front();
      std::int64_t end = std::min(s.end, s.first + std::max<std::int64_t>(o.segmentSize, 1));
      if (end < s.end) pending.front().first = end;
      else pending.erase(pending.begin());
      me = Piece{true, s.first, s.first, end};
      return true;
    }
    Piece* victim = nullptr;
    for (Piece& p : pieces) {
      if (p.active && (victim == nullptr || p.end - p.claimed > victim->end - victim->claimed)) {
        victim = &p;
      }
    }
    const std::int64_t minSplit = std::max<std::int64_t>(o.segmentMinSplit, 1);
    if (victim == nullptr || victim->end - victim->claimed < 2 * minSplit) return false;
    std::int64_t mid = victim->claimed + (victim->end - victim->claimed) / 2;
    me = Piece{true, mid, mid, victim->end};
    victim->end = mid;
    return true;
  }

  void fail(Error e) {
    std::lock_guard lk(mu);
    lastError = std::move(e);
  }

  void restart(std::string why) {
    {
      std::lock_guard lk(mu);
      if (!restartReason) restartReason = std::move(why);
    }
    stopAll();
  }
};

// Records the ranges on disk (the file flushed first, so the record never
// claims bytes the disk may not have), then reports progress. One record
// at a time; a connection that finds one under way goes on.
void recordProgress(Shared& sh, bool force) {
  const Options& o = sh.m.options();
  Control c{.size = sh.total};
  {
    std::lock_guard lk(sh.mu);
    const auto now = Clock::now();
    const std::int64_t step = o.segmentRecordStep * std::max(sh.open, 1);
    if (!force && sh.unrecorded < step && now - sh.lastSave <= o.progressInterval) return;
  }
  if (sh.saving.exchange(true)) return;
  std::int64_t onDisk = 0;
  {
    std::lock_guard lk(sh.mu);
    c.validator = sh.validator;
    c.done = sh.doneNow();
    sh.unrecorded = 0;
    sh.lastSave = Clock::now();
  }
  for (const Span& s : c.done) onDisk += s.end - s.first;
  bool saved = platform::syncContent(sh.dest).has_value();
  if (saved) {
    auto w = platform::writeFileAtomic(sh.control, encodeControl(c), 0644, sh.m.options().heldFiles);
    if (!w) logf("[Download] {} cannot record its ranges: {}\n", sh.id, w.error());
    saved = w.has_value();
  }
  double speed = 0;
  bool report = false;
  int open = 0;
  {
    std::lock_guard lk(sh.mu);
    if (saved) sh.recorded = onDisk;
    onDisk = sh.recorded;
    const auto now = Clock::now();
    if (now - sh.lastReport > o.progressInterval && !sh.pauseRecorded) {
      double elapsed = detail::secondsSince(sh.speedStart, now);
      speed = elapsed > 0 ? static_cast<double>(sh.received - sh.speedFrom) / elapsed : 0;
      sh.lastReport = now;
      report = true;
      open = sh.open;
    }
  }
  if (report && !sh.pause->IsPaused()) detail::reportProgress(sh.m, sh.id, onDisk, sh.total, speed, open);
  sh.saving = false;
}

// Holds the connection while the download is paused. The first connection
// to hold records and announces "paused" for the file, as one stream does.
Result<void> holdIfPaused(Shared& sh) {
  if (!sh.pause->IsPaused()) return {};
  bool first = false;
  std::int64_t onDisk = 0;
  {
    std::lock_guard lk(sh.mu);
    first = !sh.pauseRecorded;
    sh.pauseRecorded = true;
    onDisk = sh.recorded;
  }
  if (first) {
    sh.m.state().updateResource(
        sh.id, DownloadState{.Status = kStatusPaused,
                             .ProgressPercent = static_cast<double>(onDisk) /
                                                static_cast<double>(sh.total) * 100,
                             .DownloadedBytes = onDisk,
                             .TotalBytes = sh.total,
                             .SpeedBps = 0,
                             .Error = {}});
    sh.m.notifyStatusChange(sh.id, kStatusPaused);
    logf("[Download] {} waiting for resume...\n", sh.id);
  }
  if (auto w = sh.pause->WaitForResume(sh.ctx); !w) return w;
  std::lock_guard lk(sh.mu);
  if (sh.pauseRecorded) {
    sh.pauseRecorded = false;
    sh.speedStart = Clock::now();
    sh.speedFrom = sh.received;
    logf("[Download] {} resuming download...\n", sh.id);
  }
  return {};
}

// One connection: asks for ranges and writes them until no work is left.
class Connection {
 public:
  Connection(Shared& sh, std::size_t index) : sh_(sh), i_(index) {}

  // An answer already received for the piece the connection holds.
  void giveFirst(std::unique_ptr<httpc::Response> r) { first_ = std::move(r); }

  // Fetches pieces until none is left (or the connection gives up).
  void run() {
    const Options& o = sh_.m.options();
    int failures = 0;
    for (;;) {
      std::unique_ptr<httpc::Response> resp = std::move(first_);
      if (!resp) {
        std::lock_guard lk(sh_.mu);
        if (sh_.restartReason || sh_.ctx.err() || !sh_.takeWork(i_)) break;
      }
      auto [outcome, progressed] = segment(std::move(resp));
      if (outcome == Outcome::done) {
        failures = 0;
        continue;
      }
      {
        std::lock_guard lk(sh_.mu);
        Piece& p = sh_.pieces[i_];
        sh_.giveBack({p.pos, p.end});
        p.active = false;
      }
      sh_.cv.notify_all();
      if (outcome != Outcome::failed) break;
      failures = progressed ? 1 : failures + 1;
      if (failures >= std::max(o.segmentFailures, 1)) break;
    }
    std::lock_guard lk(sh_.mu);
    --sh_.open;
  }

  // Sends the request for the connection's piece; a 403 or 410 from the
  // end of a redirect (an expired signed link) resolves the manifest's URL
  // again, once. Null with the reason set when the segment cannot go on.
  std::unique_ptr<httpc::Response> request(Outcome& outcome) {
    std::string url, resolved, validator;
    std::int64_t first = 0, end = 0;
    {
      std::lock_guard lk(sh_.mu);
      url = sh_.target;
      resolved = sh_.resolved;
      validator = sh_.validator;
      first = sh_.pieces[i_].pos;
      end = sh_.pieces[i_].end;
    }
    const Options& o = sh_.m.options();
    for (bool again = false;; again = true) {
      httpc::Request req{.method = "GET",
                         .url = url,
                         .headers = {{"Range", fmt::format("bytes={}-{}", first, end - 1)},
                                     {"Accept-Encoding", "identity"}},
                         .bearerToken = bearerFor(url, o)};
      if (!validator.empty()) req.headers.emplace_back("If-Range", validator);
      if (!guard_ || guard_->stalled()) {
        guard_.emplace(sh_.ctx, o.stallTimeout, o.startThread);
        if (auto s = guard_->started(); !s) {
          sh_.fail(s.error());
          outcome = Outcome::stopped;
          return nullptr;
        }
      }
      guard_->arm();
      auto sent = sh_.m.http().send(guard_->context(), req);
      guard_->disarm();
      if (!sent) {
        sh_.fail(guard_->explain(sent.error()));
        outcome = Outcome::failed;
        return nullptr;
      }
      std::unique_ptr<httpc::Response> resp = std::move(*sent);
      const int status = resp->status();
      if ((status == 403 || status == 410) && !again && url != resolved) {
        logf("[Download] {} {} from {}, resolving {} again\n", sh_.id, status,
             HostSlots::hostOf(url), sh_.manifestURL);
        url = resolved;
        continue;
      }
      if (status == 206 && url != resp->url()) {
        std::lock_guard lk(sh_.mu);
        sh_.target = resp->url();
      }
      return resp;
    }
  }

  // Fetches the connection's piece (or what is left of it after splits).
  // Whether it made progress goes with the outcome.
  std::pair<Outcome, bool> segment(std::unique_ptr<httpc::Response> resp) {
    const Options& o = sh_.m.options();
    Outcome outcome = Outcome::failed;
    if (!resp) resp = request(outcome);
    if (!resp) return {outcome, false};
    std::int64_t first = 0;
    {
      std::lock_guard lk(sh_.mu);
      first = sh_.pieces[i_].pos;
    }
    if (auto why = checkAnswer(*resp, first)) {
      if (why->empty()) return {Outcome::failed, false};
      sh_.restart(*why);
      return {Outcome::restart, false};
    }
    if (!file_) {
      auto f = openFile(sh_.dest, "r+b", Buffering::none);
      if (!f) {
        sh_.fail(f.error());
        return {Outcome::stopped, false};
      }
      file_ = std::move(*f);
    }

    bool progressed = false;
    for (;;) {
      if (auto w = holdIfPaused(sh_); !w) {
        sh_.fail(w.error());
        return {Outcome::stopped, progressed};
      }
      if (auto e = sh_.ctx.err()) {
        sh_.fail(*e);
        return {Outcome::stopped, progressed};
      }
      guard_->arm();
      auto r = resp->read(std::span<char>(buf_.data(), buf_.size()));
      guard_->disarm();
      if (!r) {
        if (guard_->stalled()) {
          logf("[Download] {} connection {} stalled, handing its range back\n", sh_.id, i_ + 1);
        }
        sh_.fail(guard_->explain(r.error()));
        return {Outcome::failed, progressed};
      }
      if (o.onChunkBlock) o.onChunkBlock(static_cast<int>(i_));
      const auto n = static_cast<std::int64_t>(*r);
      std::int64_t at = 0, take = 0;
      {
        std::lock_guard lk(sh_.mu);
        Piece& p = sh_.pieces[i_];
        if (p.pos >= p.end) {
          // Split down to nothing left: the rest belongs to another connection.
          p.active = false;
          return {Outcome::done, progressed};
        }
        if (n == 0) {
          sh_.lastError = Error(fmt::format("range ended {} bytes early", p.end - p.pos));
          return {Outcome::failed, progressed};
        }
        at = p.pos;
        take = std::min(n, p.end - p.pos);
        p.claimed = at + take;
      }
      if (auto w = seekTo(file_.get(), at, sh_.dest); !w) {
        sh_.fail(w.error());
        return {Outcome::stopped, progressed};
      }
      if (auto w = writeBlock(file_.get(), buf_.data(), static_cast<std::size_t>(take), sh_.dest);
          !w) {
        sh_.fail(w.error());
        return {Outcome::stopped, progressed};
      }
      bool finished = false;
      {
        std::lock_guard lk(sh_.mu);
        Piece& p = sh_.pieces[i_];
        p.pos = at + take;
        sh_.unrecorded += take;
        sh_.received += take;
        finished = p.pos >= p.end;
        if (finished) p.active = false;
      }
      progressed = true;
      sh_.cv.notify_all();
      sh_.m.pace(sh_.pacer, take, sh_.ctx);
      recordProgress(sh_, false);
      if (finished) return {Outcome::done, true};
    }
  }

  // Whether the answer carries the piece from `first` of this very file.
  // Nothing when it does; an empty reason for a plain failure (recorded);
  // otherwise why the file must start over.
  std::optional<std::string> checkAnswer(const httpc::Response& resp, std::int64_t first) {
    const Options& o = sh_.m.options();
    const int status = resp.status();
    if (status == 200) return "the server answered a range with the whole file";
    if (status != 206) {
      if (auto wait = askedPause(resp, o)) {
        std::lock_guard lk(sh_.mu);
        sh_.retryAfter = std::max(sh_.retryAfter.value_or(*wait), *wait);
      }
      sh_.fail(statusError(resp, o));
      return std::string();
    }
    auto cr = resp.header("Content-Range");
    auto range = cr ? detail::parseContentRange(*cr) : std::nullopt;
    if (range && range->total && *range->total != sh_.total) {
      return fmt::format("the server's file has {} bytes, not {}", *range->total, sh_.total);
    }
    std::string validator;
    {
      std::lock_guard lk(sh_.mu);
      validator = sh_.validator;
    }
    auto etag = resp.header("ETag");
    if (etag && isETag(validator) && *etag != validator) {
      return fmt::format("the server's file changed (ETag {} instead of {})", *etag, validator);
    }
    if (!range || range->first != first) {
      sh_.fail(Error(fmt::format("unexpected Content-Range {} for offset {}",
                                 cr.value_or("(none)"), first)));
      return std::string();
    }
    return std::nullopt;
  }

 private:
  Shared& sh_;
  const std::size_t i_;
  std::optional<StallGuard> guard_;
  std::unique_ptr<httpc::Response> first_;
  FilePtr file_;
  std::array<char, detail::kBlockSize> buf_{};
};

// Reads the file back as its prefix grows and hashes it, so the digest is
// ready with the last byte. Stops at a read error (no digest then).
void hashPrefix(Shared& sh, Sha256& sha, std::int64_t& hashed) {
  // Unbuffered: a read-ahead would keep bytes not yet written.
  auto f = openFile(sh.dest, "rb", Buffering::none);
  if (!f) return;
  std::vector<char> buf(detail::kBlockSize * 4);
  for (;;) {
    std::int64_t upTo = 0;
    {
      std::unique_lock lk(sh.mu);
      sh.cv.wait(lk, [&] { return sh.hasherStop || sh.prefixEnd() > hashed; });
      upTo = sh.prefixEnd();
      if (upTo <= hashed || sh.hasherAbort) return;
    }
    if (!seekTo(f->get(), hashed, sh.dest)) return;
    while (hashed < upTo) {
      auto want = static_cast<std::size_t>(
          std::min<std::int64_t>(upTo - hashed, static_cast<std::int64_t>(buf.size())));
      std::size_t n = std::fread(buf.data(), 1, want, f->get());
      if (n == 0) return;
      sha.update(std::string_view(buf.data(), n));
      hashed += static_cast<std::int64_t>(n);
    }
  }
}

// What is on disk of the file: from the control file, else the plain
// prefix an earlier single stream left. Anything that does not fit is
// dropped and the file emptied.
Control loadOnDisk(const fs::path& dest, const fs::path& control, const std::string& id,
                   std::int64_t total) {
  std::error_code ec;
  auto size = fs::file_size(sys::osPath(dest), ec);
  const std::int64_t have = ec ? 0 : static_cast<std::int64_t>(size);
  Control none{.size = total};
  if (auto text = readWholeFile(control)) {
    auto c = parseControl(*text);
    if (c && c->size == total && (c->done.empty() || c->done.back().end <= have)) return *c;
    logf("[Download] {} control file does not fit the file, restarting from beginning\n", id);
  } else if (have > 0 && have <= total) {
    if (have == total) {
      none.done.push_back({0, have});
      return none;
    }
    logf("[Download] {} resuming from {} bytes\n", id, have);
    none.done.push_back({0, have});
    return none;
  } else if (have == 0) {
    return none;
  }
  fs::resize_file(sys::osPath(dest), 0, ec);
  removeQuietly(control);
  return none;
}

}  // namespace

fs::path controlPath(const fs::path& dest) {
  fs::path p = dest;
  p += ".parts";
  return p;
}

Result<void> keepRecordedPrefix(const fs::path& dest) {
  const fs::path control = controlPath(dest);
  auto text = readWholeFile(control);
  if (!text) return {};
  std::int64_t prefix = 0;
  if (auto c = parseControl(*text); c && !c->done.empty() && c->done.front().first == 0) {
    prefix = c->done.front().end;
  }
  std::error_code ec;
  if (fs::exists(sys::osPath(dest), ec)) {
    fs::resize_file(sys::osPath(dest), static_cast<std::uintmax_t>(prefix), ec);
    if (ec) return fail(systemError("truncate", dest.string(), ec.value()));
  }
  removeQuietly(control);
  return {};
}

Result<void> downloadFileSegmented(DownloadManager& m, const Context& ctx, const std::string& url,
                                   const std::string& resolved, const fs::path& dest,
                                   const std::string& id, std::int64_t totalSize,
                                   std::optional<std::string>* writtenDigest,
                                   std::optional<Clock::duration>* retryAfter) {
  const Options& opts = m.options();
  if (writtenDigest != nullptr) writtenDigest->reset();
  if (retryAfter != nullptr) retryAfter->reset();
  const fs::path control = controlPath(dest);

  auto [callCtx, stopAll] = withCancel(ctx);
  Shared sh(m, callCtx, url, dest, id, totalSize);
  sh.stopAll = stopAll;
  sh.resolved = resolved;
  sh.target = resolved;
  Control onDisk = loadOnDisk(dest, control, id, totalSize);
  sh.validator = onDisk.validator;
  sh.pending = complement(onDisk.done, totalSize);
  for (const Span& s : onDisk.done) sh.recorded += s.end - s.first;
  const int wanted = std::clamp(opts.connectionsPerFile, 1, 16);
  sh.pieces.resize(static_cast<std::size_t>(wanted));

  // Over one connection from zero: what the file is when the host does not
  // serve its ranges as they were, or the file itself changed.
  auto startOver = [&](const std::string& why) -> Result<void> {
    logf("[Download] {} {}: starting again over one connection\n", id, why);
    std::error_code ec;
    fs::resize_file(sys::osPath(dest), 0, ec);
    removeQuietly(control);
    return downloadFileSingle(m, ctx, resolved, dest, id, totalSize, 0, writtenDigest,
                              retryAfter);
  };

  const std::string host = HostSlots::hostOf(resolved);
  int slots = 0;
  if (!sh.pending.empty()) {
    auto got = m.hostSlots().acquire(ctx, host, wanted);
    if (!got) return fail(got.error());
    slots = *got;
  }
  // Slots that no connection has taken over yet go back on every way out.
  struct SlotsBack {
    DownloadManager& m;
    const std::string& host;
    int& n;
    ~SlotsBack() { m.hostSlots().release(host, n); }
  } slotsBack{m, host, slots};

  std::vector<std::unique_ptr<Connection>> conns;
  // The first piece is asked for here: its answer tells whether the host
  // serves this file's ranges, and names the version the rest must match.
  std::unique_ptr<httpc::Response> firstAnswer;
  if (!sh.pending.empty()) {
    if (!fs::exists(sys::osPath(dest))) {
      if (auto f = openFile(dest, "wb"); !f) return fail(f.error());
    }
    sh.takeWork(0);
    for (int i = 0; i < slots; ++i) {
      conns.push_back(std::make_unique<Connection>(sh, static_cast<std::size_t>(i)));
    }
    Connection& probe = *conns[0];
    Outcome outcome = Outcome::failed;
    firstAnswer = probe.request(outcome);
    if (!firstAnswer) {
      if (retryAfter != nullptr) *retryAfter = sh.retryAfter;
      return fail(sh.lastError.value_or(Error("no answer")));
    }
    if (auto why = probe.checkAnswer(*firstAnswer, sh.pieces[0].pos)) {
      if (why->empty()) {
        if (retryAfter != nullptr) *retryAfter = sh.retryAfter;
        return fail(*sh.lastError);
      }
      firstAnswer.reset();
      return startOver(*why);
    }
    if (sh.validator.empty()) {
      // If-Range compares strongly: a weak ETag would never match.
      auto etag = firstAnswer->header("ETag");
      if (etag && isETag(*etag)) sh.validator = *etag;
      else if (auto lm = firstAnswer->header("Last-Modified")) sh.validator = *lm;
    }
    // Recorded before any byte lands, so that a crash never leaves bytes
    // at offsets that no record explains.
    if (auto w = platform::writeFileAtomic(
            control, encodeControl({totalSize, sh.validator, onDisk.done}), 0644, opts.heldFiles);
        !w) {
      return fail(w.error());
    }
    logf("[Download] {} downloading over {} connections\n", id, slots);
  }

  const Clock::time_point now = Clock::now();
  sh.speedStart = sh.lastSave = sh.lastReport = now;
  m.tasks().attachPauseController(id, sh.pause);

  Sha256 sha;
  std::int64_t hashed = 0;
  std::optional<std::thread> hasher;
  if (writtenDigest != nullptr) {
    auto t = opts.startThread([&] { hashPrefix(sh, sha, hashed); });
    if (!t) return fail(t.error());
    hasher = std::move(*t);
  }
  // Aborted, it leaves the rest of the prefix unread.
  auto stopHasher = [&](bool abort) {
    if (!hasher) return;
    {
      std::lock_guard lk(sh.mu);
      sh.hasherStop = true;
      sh.hasherAbort = abort;
    }
    sh.cv.notify_all();
    hasher->join();
    hasher.reset();
  };

  std::vector<std::thread> threads;
  std::optional<Error> refused;
  if (firstAnswer) {
    const int count = slots;
    for (int i = 0; i < count; ++i) {
      if (i == 0) conns[0]->giveFirst(std::move(firstAnswer));
      {
        std::lock_guard lk(sh.mu);
        ++sh.open;
      }
      auto t = opts.startThread([&sh, &host, c = conns[static_cast<std::size_t>(i)].get()] {
        c->run();
        sh.m.hostSlots().release(host, 1);
      });
      if (!t) {
        std::lock_guard lk(sh.mu);
        --sh.open;
        // A piece handed out already goes back for the others.
        Piece& p = sh.pieces[static_cast<std::size_t>(i)];
        if (p.active) sh.giveBack({p.pos, p.end});
        p.active = false;
        if (i == 0) refused = t.error();
        break;
      }
      threads.push_back(std::move(*t));
      --slots;
    }
  }
  for (auto& t : threads) t.join();
  stopAll();

  std::optional<std::string> restartReason;
  bool unfinished = false;
  {
    std::lock_guard lk(sh.mu);
    restartReason = sh.restartReason;
    unfinished = !sh.complete();
  }
  stopHasher(restartReason || unfinished || ctx.err());
  if (retryAfter != nullptr) *retryAfter = sh.retryAfter;
  if (refused) return fail(*refused);
  if (restartReason) {
    if (auto e = ctx.err()) return fail(*e);
    return startOver(*restartReason);
  }
  if (auto e = ctx.err()) {
    recordProgress(sh, true);
    return fail(*e);
  }
  if (unfinished) {
    recordProgress(sh, true);
    return fail(sh.lastError.value_or(Error("ranges left unfetched")));
  }
  // The control file goes once the file is on disk: a crash until then
  // finds every range recorded.
  if (auto s = platform::syncContent(dest); !s) return s;
  // One left behind would cut the finished file back to its ranges.
  if (auto r = platform::removeFile(control, opts.heldFiles, ctx); !r) return r;
  logf("[Download] {} all ranges completed, total: {} bytes\n", id, totalSize);
  if (writtenDigest != nullptr && hashed == totalSize) *writtenDigest = sha.finishHex();
  return {};
}

}  // namespace vl::download
