#pragma once

// Per-resource download state and the file "state.json" that keeps it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "download/flush_pool.hpp"
#include "platform/platform.hpp"
#include "sys/shared_mutex.hpp"

namespace vl::download {

using namespace std::chrono_literals;

inline constexpr const char* kStatusDownloading = "downloading";
inline constexpr const char* kStatusPaused = "paused";
inline constexpr const char* kStatusExtracting = "extracting";
inline constexpr const char* kStatusCompleted = "completed";
inline constexpr const char* kStatusFailed = "failed";

struct DownloadState {
  std::string Status;
  double ProgressPercent = 0;
  std::int64_t DownloadedBytes = 0;
  std::int64_t TotalBytes = 0;
  double SpeedBps = 0;
  std::string Error;
  static constexpr auto jsonFields() {
    using json::field;
    return std::tuple{field("status", &DownloadState::Status),
                      field("progress_percent", &DownloadState::ProgressPercent),
                      field("downloaded_bytes", &DownloadState::DownloadedBytes),
                      field("total_bytes", &DownloadState::TotalBytes),
                      field("speed_bps", &DownloadState::SpeedBps),
                      field("error", &DownloadState::Error, true)};
  }
  bool operator==(const DownloadState&) const = default;
};

// Saving options; tests shrink the interval.
struct StateFileOptions {
  // "downloading" records promise nothing: their saves are coalesced into
  // at most one per this interval.
  Clock::duration progressSaveInterval = 250ms;
  // Files of a completed record are flushed side by side on this many
  // helper threads.
  int flushThreads = 16;
  // Replacing the file waits this way while another program holds it.
  platform::HeldFileOptions heldFiles;
  // A save that failed anyway is tried again after this long (or with the
  // next record, if sooner): the file must catch up with what was shown.
  Clock::duration failedSaveRetry = 1s;
};

// Per-resource download state, kept in memory and written whole to the
// state file. One saving thread writes the file: each save holds every
// record passed to it since the last, so records that come while a save is
// under way share the next one. A record that promises something (see
// commit) is shown to readers only once a save has put it on disk.
class StateFile {
 public:
  // One record waiting for its save.
  class Commit {
   public:
    // Waits for the save: the error of flushing the record's files (the
    // record then written says "failed" instead), or success.
    Result<void> wait() const;
    bool done() const { return done_.fired(); }
    const Signal& doneSignal() const { return done_; }

   private:
    friend class StateFile;
    std::string id_;
    DownloadState state_;
    std::vector<std::filesystem::path> files_;
    std::function<void(const Result<void>&)> then_;
    std::uint64_t seq_ = 0;
    Result<void> result_;     // flushing the files
    Result<void> saved_;      // writing the state file
    Signal done_;
  };
  using CommitPtr = std::shared_ptr<Commit>;

  explicit StateFile(std::filesystem::path path, StateFileOptions opts = {});
  ~StateFile();  // writes what is pending, then stops the saving thread
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  void load();
  // Writes every record now; the error of writing the file. A failed save
  // stays due: the saving thread tries it again.
  Result<void> save();
  // Stores the record and returns once it is on disk (a failed save is
  // logged, the record kept in memory).
  void updateResource(const std::string& id, const DownloadState& state);
  // Stores a record that promises nothing; shown at once, saved within the
  // progress save interval.
  void updateProgress(const std::string& id, const DownloadState& state);
  // Stores a record that promises its files are on disk: the next save
  // first flushes `files` and the directories naming them, then writes the
  // record. Only then is it shown to readers and is `then` called (on the
  // saving thread, no lock held) with the outcome. A file that cannot be
  // flushed turns the record into "failed" with that error.
  CommitPtr commit(const std::string& id, const DownloadState& state,
                   std::vector<std::filesystem::path> files = {},
                   std::function<void(const Result<void>&)> then = {});
  // Waits until no record of `id` waits for its save (or the context ends).
  Result<void> waitSaved(const Context& ctx, const std::string& id) const;
  // Writes what is pending and stops the saving thread; later records are
  // saved on the caller's thread.
  void close();

  std::optional<DownloadState> getResource(const std::string& id) const;
  std::map<std::string, DownloadState> copyAll() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  struct Entry {
    DownloadState state;
    std::uint64_t seq = 0;
    std::string text;  // its encoded member of the file, empty until encoded
  };

  CommitPtr enqueue(CommitPtr c);
  void run();
  void saveBatch(std::vector<CommitPtr> batch);
  Result<std::string> encode(const std::map<std::string, const Commit*>& overlay,
                             std::map<std::string, std::string>& overlayText);

  const StateFileOptions opts_;
  std::filesystem::path path_;

  mutable sys::SharedMutex mu_;  // guards records_, seq_ and inFlight_
  std::map<std::string, Entry> records_;
  std::uint64_t seq_ = 0;
  std::map<std::string, CommitPtr> inFlight_;  // the latest commit of each key

  std::mutex queueMu_;  // guards the fields below
  std::condition_variable queueCv_;
  std::vector<CommitPtr> queue_;
  bool dirty_ = false;  // records stored since the last save began
  bool stop_ = false;
  // Empty until the first save: progress is then due at once, whatever the
  // clock's epoch (the steady clock's is the machine's boot).
  std::optional<Clock::time_point> lastSave_;
  // Set while the last save failed: when it is tried again.
  std::optional<Clock::time_point> retryAt_;
  std::thread saver_;

  std::mutex saveMu_;  // serialises saves, guards lastSaveFailed_
  bool lastSaveFailed_ = false;
  FlushPool flushers_;
};

}  // namespace vl::download
