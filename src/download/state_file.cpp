/*
 * Keeps download records in memory and writes them all as one JSON document. Commits queue up for
 * the saving thread, which takes the whole queue as a batch, flushes the files named in it,
 * replaces the document, and only then publishes the records and fires their signals. Progress
 * records skip the queue and merely mark the document dirty. Sequence numbers decide which of two
 * records for a key is newer. When the thread is stopped or cannot start, saves run on the
 * caller's thread. mu_ and queueMu_ are never held together.
 */
#include "download/state_file.hpp"

#include <mutex>
#include <set>
#include <shared_mutex>
#include <string_view>
#include <system_error>

#include "common/files.hpp"
#include "common/log.hpp"
#include "platform/platform.hpp"

namespace vl::download {

namespace {

// The file's document: one key, "resources".
struct StateDocument {
  std::optional<std::map<std::string, DownloadState>> Resources;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("resources", &StateDocument::Resources)};
  }
};

// The document is its head, the members joined by commas, and its tail; a
// member is encoded once and kept until its record changes.
constexpr std::string_view kHead = "{\n  \"resources\": {";
constexpr std::string_view kTail = "\n  }\n}";
constexpr std::string_view kEmpty = "{\n  \"resources\": {}\n}";

// Encodes a complete one-record document and cuts kHead and kTail off it, so the member keeps the
// indentation it needs in the full file. Both constants must match the writer's output byte for
// byte, or the cut falls in the wrong place.
Result<std::string> encodeMember(const std::string& id, const DownloadState& st) {
  json::Writer w(true);
  w.beginObject();
  w.key("resources");
  w.beginObject();
  w.key(id);
  json::write(w, st);
  w.endObject();
  w.endObject();
  auto text = w.finish();
  if (!text) return fail(text.error());
  return text->substr(kHead.size(), text->size() - kHead.size() - kTail.size());
}

// A bare file name has an empty parent path; "." stands in so that its directory can still be
// flushed.
std::filesystem::path directoryOf(const std::filesystem::path& p) {
  auto dir = p.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

}  // namespace

Result<void> StateFile::Commit::wait() const {
  done_.wait();
  return result_;
}

StateFile::StateFile(std::filesystem::path path, StateFileOptions opts)
    : opts_(opts), path_(std::move(path)), flushers_(opts.flushThreads) {}

StateFile::~StateFile() { close(); }

void StateFile::close() {
  {
    std::lock_guard lk(queueMu_);
    stop_ = true;
  }
  queueCv_.notify_all();
  // run() returns only once the queue is empty and nothing is dirty, so the join waits for the
  // last save. A commit's callback on the saving thread must not call this, as the thread would
  // join itself.
  if (saver_.joinable()) saver_.join();
}

void StateFile::load() {
  // A save cut short by a kill leaves its temporary file behind.
  platform::removeAtomicWriteLeftovers(path_);
  std::unique_lock lock(mu_);
  records_.clear();
  auto text = readWholeFile(path_);
  if (!text) return;
  StateDocument doc;
  // Anything unreadable means starting over: a half-decoded map is not kept.
  if (!json::decode(*text, doc) || !doc.Resources) return;
  // Loaded entries keep sequence number 0, so that a new record, numbered from 1, counts as newer.
  for (auto& [id, st] : *doc.Resources) records_[id].state = std::move(st);
}

Result<void> StateFile::save() {
  // A commit without an id carries no record; it only travels through the queue so that its signal
  // marks the end of a full save.
  auto c = std::make_shared<Commit>();
  enqueue(c)->done_.wait();
  return c->saved_;
}

void StateFile::updateResource(const std::string& id, const DownloadState& state) {
  commit(id, state)->done_.wait();
}

void StateFile::updateProgress(const std::string& id, const DownloadState& state) {
  {
    std::unique_lock lock(mu_);
    Entry& e = records_[id];
    e.state = state;
    e.seq = ++seq_;
    // An empty text makes encode() build the member again; the old one would put the previous
    // record in the file.
    e.text.clear();
  }
  bool now = false;
  {
    std::lock_guard lk(queueMu_);
    dirty_ = true;
    if (stop_) {
      now = true;
    } else if (!saver_.joinable()) {
      try {
        saver_ = std::thread([this] { run(); });
      } catch (const std::system_error& e) {
        logf("[StateFile] Cannot start saving thread: {}", e.what());
        now = true;
      }
    }
  }
  if (now) {
    saveBatch({});
  } else {
    queueCv_.notify_one();
  }
}

StateFile::CommitPtr StateFile::commit(const std::string& id, const DownloadState& state,
                                       std::vector<std::filesystem::path> files,
                                       std::function<void(const Result<void>&)> then) {
  auto c = std::make_shared<Commit>();
  c->id_ = id;
  c->state_ = state;
  c->files_ = std::move(files);
  c->then_ = std::move(then);
  return enqueue(std::move(c));
}

StateFile::CommitPtr StateFile::enqueue(CommitPtr c) {
  {
    std::unique_lock lock(mu_);
    // The number is drawn before the commit is queued, under another lock, so two threads may
    // queue in the opposite order. saveBatch() therefore compares numbers, not positions.
    c->seq_ = ++seq_;
    if (!c->id_.empty()) inFlight_[c->id_] = c;
  }
  bool now = false;
  {
    std::lock_guard lk(queueMu_);
    if (!stop_ && !saver_.joinable()) {
      try {
        saver_ = std::thread([this] { run(); });
      } catch (const std::system_error& e) {
        logf("[StateFile] Cannot start saving thread: {}", e.what());
        // Later records then bypass the queue as well, and none is left waiting for a thread that
        // does not exist.
        stop_ = true;
      }
    }
    if (stop_) {
      now = true;
    } else {
      queue_.push_back(c);
    }
  }
  if (now) {
    saveBatch({c});
  } else {
    queueCv_.notify_one();
  }
  return c;
}

Result<void> StateFile::waitSaved(const Context& ctx, const std::string& id) const {
  Signal done;
  {
    std::shared_lock lock(mu_);
    auto it = inFlight_.find(id);
    if (it == inFlight_.end()) return {};
    // The signal is copied so that the wait happens without mu_, which the save needs to finish.
    // Only the key's latest commit at the time of the call is waited for.
    done = it->second->done_;
  }
  return waitSignal(ctx, done);
}

void StateFile::run() {
  std::unique_lock lk(queueMu_);
  for (;;) {
    if (queue_.empty()) {
      if (!dirty_) {
        if (stop_) return;
        queueCv_.wait(lk);
        continue;
      }
      // Progress alone waits for its interval, and a failed save for its
      // retry, unless the file is closing.
      std::optional<Clock::time_point> due;
      if (lastSave_) due = *lastSave_ + opts_.progressSaveInterval;
      // The later time wins: with the default options, a save begun at 0 ms that fails at 40 ms is
      // due at 250 ms by the interval but at 1040 ms by the retry, so it waits for 1040.
      if (retryAt_ && (!due || *retryAt_ > *due)) due = retryAt_;
      if (!stop_ && due && Clock::now() < *due) {
        queueCv_.wait_until(lk, *due);
        continue;
      }
    }
    std::vector<CommitPtr> batch;
    batch.swap(queue_);
    lk.unlock();
    saveBatch(std::move(batch));
    lk.lock();
  }
}

// Needs mu_ held exclusively, because it fills the cached texts in records_. For a key in both
// maps the higher number wins: with records a(5) and b(9) and overlay b(7) and c(8), the output is
// a and b from the records, then c from the overlay.
Result<std::string> StateFile::encode(const std::map<std::string, const Commit*>& overlay,
                                      std::map<std::string, std::string>& overlayText) {
  std::string out(kHead);
  bool first = true;
  auto add = [&](const std::string& member) {
    if (!first) out.push_back(',');
    out += member;
    first = false;
  };
  auto rec = records_.begin();
  auto ov = overlay.begin();
  while (rec != records_.end() || ov != overlay.end()) {
    // Both maps are in key order: merge them.
    const bool takeRec = ov == overlay.end() || (rec != records_.end() && rec->first < ov->first);
    const bool takeOv = rec == records_.end() || (ov != overlay.end() && ov->first < rec->first);
    if (takeRec || (!takeOv && rec->second.seq > ov->second->seq_)) {
      Entry& e = rec->second;
      if (e.text.empty()) {
        auto m = encodeMember(rec->first, e.state);
        if (!m) return fail(m.error());
        e.text = std::move(*m);
      }
      add(e.text);
    } else {
      auto m = encodeMember(ov->first, ov->second->state_);
      if (!m) return fail(m.error());
      add(*m);
      overlayText[ov->first] = std::move(*m);
    }
    if (!takeOv) ++rec;
    if (!takeRec) ++ov;
  }
  if (first) return std::string(kEmpty);
  out += kTail;
  return out;
}

void StateFile::saveBatch(std::vector<CommitPtr> batch) {
  std::unique_lock saveLock(saveMu_);
  {
    std::lock_guard lk(queueMu_);
    // These marks are cleared before the records are encoded. A progress record stored later sets
    // dirty_ again and gets another save; clearing afterwards could lose it.
    lastSave_ = Clock::now();
    retryAt_.reset();
    dirty_ = false;
  }

  // The newest record of each key in the batch.
  std::map<std::string, const Commit*> overlay;
  for (const auto& c : batch) {
    if (c->id_.empty()) continue;
    auto& slot = overlay[c->id_];
    if (slot == nullptr || slot->seq_ < c->seq_) slot = c.get();
  }

  // Files first, each once, and each directory naming one once: all side
  // by side, together with the new state file's temporary copy, which is
  // only renamed into place once they are all on disk.
  std::vector<FlushPool::Job> jobs;
  std::vector<std::vector<Commit*>> owners;  // per job, the commits it serves
  std::map<std::string, std::size_t> jobOf;
  // Commits share a job for the same path. If one names dl/a and another dl/b, there are three
  // jobs, and the one for directory dl has both as owners, so its failure fails both.
  auto addJob = [&](const std::filesystem::path& p, bool dir, Commit* c) {
    auto [it, fresh] = jobOf.try_emplace((dir ? "d:" : "f:") + p.string(), jobs.size());
    if (fresh) {
      jobs.push_back(dir ? FlushPool::Job([p] { return platform::syncDirectory(p); })
                         : FlushPool::Job([p] { return platform::syncContent(p); }));
      owners.emplace_back();
    }
    owners[it->second].push_back(c);
  };
  for (const auto& c : batch) {
    for (const auto& f : c->files_) {
      addJob(f, false, c.get());
      addJob(directoryOf(f), true, c.get());
    }
  }

  std::map<std::string, std::string> overlayText;
  Result<std::string> text;
  {
    std::unique_lock lock(mu_);
    text = encode(overlay, overlayText);
  }
  std::optional<Result<platform::PreparedReplace>> prepared;
  // Counted before the job that prepares the state file is added, since that one has no owners;
  // its outcome is read from prepared instead.
  const std::size_t flushJobs = jobs.size();
  if (text) {
    jobs.push_back([&] {
      prepared = platform::prepareReplace(path_, *text, 0644);
      return Result<void>();
    });
  }
  auto results = flushers_.runAll(std::move(jobs));

  bool anyFailed = false;
  for (std::size_t i = 0; i < flushJobs; ++i) {
    if (results[i]) continue;
    for (Commit* c : owners[i]) {
      if (!c->result_) continue;  // the first error counts
      c->result_ = results[i];
      c->state_ = DownloadState{kStatusFailed, 0, 0, 0, 0, results[i].error().message()};
      anyFailed = true;
    }
  }
  if (anyFailed) {
    // The records change: the copy prepared with them goes.
    if (prepared && *prepared) platform::discardReplace(**prepared);
    prepared.reset();
    // The old texts still describe success; if encoding failed now, one could end up cached beside
    // a failed record.
    overlayText.clear();
    std::unique_lock lock(mu_);
    text = encode(overlay, overlayText);
  }

  Result<void> saved;
  if (!text) {
    logf("[StateFile] Marshal error: {}", text.error());
    saved = fail(text.error());
  } else {
    if (!prepared) prepared = platform::prepareReplace(path_, *text, 0644);
    if (*prepared) {
      saved = platform::finishReplace(**prepared, opts_.heldFiles);
    } else {
      saved = fail((*prepared).error());
    }
    if (!saved) {
      logf("[StateFile] Write error (path={}): {}; trying again in {}", path_.string(),
           saved.error(), formatDuration(opts_.failedSaveRetry));
    } else if (lastSaveFailed_) {
      logf("[StateFile] Saved {} after the earlier write error", path_.string());
    }
  }
  lastSaveFailed_ = !saved;
  if (!saved) {
    // The records stay in memory and are shown: the file must follow them.
    std::lock_guard lk(queueMu_);
    // No retry once closing: run() ignores due times when stop_ is set and would repeat a failing
    // save without end.
    if (!stop_) {
      dirty_ = true;
      retryAt_ = Clock::now() + opts_.failedSaveRetry;
    }
  }

  // Shown from now on; a newer record of the key stays. A failed save
  // keeps the records in memory all the same: the file catches up later.
  {
    std::unique_lock lock(mu_);
    for (const auto& [id, c] : overlay) {
      Entry& e = records_[id];
      // A progress record stored during the save has a higher number and stays; the dirty mark it
      // set brings it to the file.
      if (e.seq < c->seq_) {
        e.state = c->state_;
        e.seq = c->seq_;
        auto t = overlayText.find(id);
        e.text = t != overlayText.end() ? std::move(t->second) : std::string();
      }
    }
    for (const auto& c : batch) {
      auto it = inFlight_.find(c->id_);
      // A newer commit of the key may have taken this slot and must keep it until its own save.
      if (it != inFlight_.end() && it->second == c) inFlight_.erase(it);
    }
  }
  saveLock.unlock();  // a callback may store the next record
  for (const auto& c : batch) {
    c->saved_ = saved;
    // The callback gets the outcome of the flush, not of writing the state file. It runs before
    // the signal fires, so it must not wait for its own commit, nor, on the saving thread, for a
    // record that this thread has yet to save.
    if (c->then_) c->then_(c->result_);
    c->done_.fire();
  }
}

// A commit in flight is not visible here: until its save ends, the previous record or none is
// returned.
std::optional<DownloadState> StateFile::getResource(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  return it->second.state;
}

std::map<std::string, DownloadState> StateFile::copyAll() const {
  std::shared_lock lock(mu_);
  std::map<std::string, DownloadState> all;
  for (const auto& [id, e] : records_) all.emplace_hint(all.end(), id, e.state);
  return all;
}

}  // namespace vl::download
