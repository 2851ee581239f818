#pragma once

// The download manager: the resources of the manifest's download view,
// their state file, the running tasks, speed limits and listeners. The
// steps of a run (pipeline.hpp, transfer.hpp, install.hpp) work through the
// services at the end of the public part.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/dispatcher.hpp"
#include "common/error.hpp"
#include "common/thread.hpp"
#include "download/events.hpp"
#include "download/host_slots.hpp"
#include "download/install.hpp"
#include "download/manifest_view.hpp"
#include "download/speed.hpp"
#include "download/state_file.hpp"
#include "download/task_registry.hpp"
#include "http/client/http_client.hpp"

namespace vl::download {

using namespace std::chrono_literals;

// Timing and sizing defaults; tests shrink them.
struct Options {
  // The system's proxy settings (used when no proxy variable is set).
  std::shared_ptr<platform::SystemProxy> systemProxy;
  Clock::duration progressInterval = 500ms;
  // "downloading" records are saved at most once per this interval.
  Clock::duration progressSaveInterval = 250ms;
  // Files of completed records are flushed side by side on this many threads.
  int flushThreads = 16;
  // How long a run waits for its dependencies to be installed.
  Clock::duration dependencyTimeout = 60s;
  // A post-install command still running after this long is ended, with
  // everything it started.
  Clock::duration postInstallLimit = 30min;
  // Its output is still read this long after it has exited.
  Clock::duration postInstallDrain = 500ms;
  int attemptsPerMirror = 3;
  std::vector<Clock::duration> retryPauses{1s, 2s};  // before attempt 2, 3
  // Renames and removals of resource files, and saves of the state file,
  // wait this way while another program (a virus scanner) holds the file.
  platform::HeldFileOptions heldFiles;
  // A state save that failed is tried again after this long.
  Clock::duration failedSaveRetry = 1s;
  // A 429 or 503 with "Retry-After" makes the next pause the time asked
  // for instead, up to this.
  Clock::duration retryAfterCap = 60s;
  // Files of at least this size go over several connections when their
  // host serves ranges ("segmented_min_size"); so do all files above
  // chunkThreshold.
  std::int64_t segmentedMinSize = 64LL << 20;
  std::int64_t chunkThreshold = 1073741824000LL;
  // Connections per file ("connections_per_file"); 1: one stream, always.
  int connectionsPerFile = 8;
  // Connections of segmented transfers to one host, all files together.
  int connectionsPerHost = 16;
  // What a free connection is handed at a time.
  std::int64_t segmentSize = 4LL << 20;
  // A remainder is split only when both halves are at least this long.
  std::int64_t segmentMinSplit = 256LL << 10;
  // The ranges on disk are recorded once this many bytes per open
  // connection are not yet recorded, or after progressInterval: what a
  // crash can make us fetch again.
  std::int64_t segmentRecordStep = 1LL << 20;
  // Failures in a row after which a connection gives up.
  int segmentFailures = 3;
  // A shared limit lets this much of a burst through before pacing.
  Clock::duration chunkPacingMinAge = 100ms;
  // Runs on a connection after each block it reads; tests slow the
  // connections with it.
  std::function<void(int connection)> onChunkBlock;
  // An attempt that receives no byte for this long fails; time paused or
  // spent in a pacing sleep does not count.
  Clock::duration stallTimeout = 30s;
  // Free bytes on the file system of an existing path; empty: asked of the
  // system. Tests set it to stand for a nearly full disk.
  FreeSpaceProbe freeDiskSpace;
  std::string huggingFaceEndpoint = "https://huggingface.co";
  std::string modelScopeEndpoint = "https://modelscope.cn";
  // Bearer token for the Hugging Face hub's origin (HF_TOKEN); empty: none.
  std::string huggingFaceToken;
  // Progress and status callbacks run on up to this many threads, started
  // as events come and ended after callbackIdle without any.
  std::size_t callbackThreads = 8;
  Clock::duration callbackIdle = 10s;
  // Connections kept open between the transfers (to one host they reuse
  // one connection per transfer running at a time).
  httpc::ConnectionCacheOptions connections;
  // Starts the threads of a transfer (chunk workers, the hashing writer, the
  // stall watcher); tests make it refuse, as the system does at its limits.
  ThreadStarter startThread = vl::startThread;
};

class DownloadManager {
 public:
  static Result<std::unique_ptr<DownloadManager>> NewDownloadManager(
      const std::filesystem::path& manifestPath, const std::filesystem::path& statePath,
      const std::filesystem::path& appRoot, std::int64_t speedLimit, Options opts = {});

  // Saves what is pending: "completed" records wait for their save.
  ~DownloadManager();
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;

  // Notifications and queries.
  void AddProgressCallback(ProgressCallback cb);
  void AddStatusCallback(StatusCallback cb);
  std::map<std::string, DownloadState> GetAllStates() const;
  bool ResourceExists(const std::string& id) const;
  bool IsResourceReady(const std::string& id) const;

  // Pause control. PauseAll (a network change, or the user) also closes the
  // idle connections, which may lead nowhere afterwards.
  void Pause(const std::string& id);
  void Resume(const std::string& id);
  void PauseAll();
  void ResumeAll();

  // Speed limits.
  std::int64_t GetEffectiveSpeedLimit() const;
  void SetDynamicSpeedLimit(std::int64_t limit);
  // Body bytes the transfers have received so far: the launcher's own
  // share of the machine's traffic.
  std::int64_t BytesTransferred() const;

  // Scheduling.
  Result<void> Start(const Context& ctx, std::vector<std::string> ids);
  Result<void> StartWithPriority(const Context& ctx, std::vector<std::string> ids,
                                 const std::string& priority);

  // ---- Services for the steps of a run (pipeline.hpp, transfer.hpp) ----

  // Each listener is called on a thread of its own; the caller never waits.
  void notifyProgress(const ProgressEvent& ev) const;
  void notifyStatusChange(const std::string& id, const std::string& status) const;

  // The pacing step of a transfer after a block of n bytes: sleeps when the
  // window is ahead of the limit. The sleep ends early when `ctx` ends, so a
  // cancelled download stops promptly.
  void pace(PacingWindow& w, std::int64_t n, Clock::duration minAge, const Context& ctx) const;
  // The same for the connections of one file, which share `p`.
  void pace(SharedPacer& p, std::int64_t n, const Context& ctx) const;

  // The resource's target path: the application root joined with
  // "target_path", lexically normalised.
  std::filesystem::path targetPath(const Resource& r) const;
  // Whether a lexically normal path lies strictly inside the application
  // root (not the root itself, nothing above it).
  bool isInsideRoot(const std::filesystem::path& p) const;
  // A resource that fetches something but whose target (the file, or the
  // folder it unpacks into) is gone.
  bool filesMissing(const Resource& r) const;
  // Whether the key counts as installed: recorded "completed", with its
  // files present when it is in the manifest and fetches any.
  bool isInstalled(const std::string& id) const;
  // When `dep`, not installed, waits directly or through other resources
  // not installed for `id`: the chain id -> dep -> ... -> id.
  std::optional<std::vector<std::string>> dependencyCycle(const std::string& id,
                                                          const std::string& dep) const;
  // The resource of the download view, or null.
  const Resource* findResource(const std::string& id) const;
  StateFile& state() { return state_; }
  // The client of every transfer, over the manager's connection cache.
  const httpc::Client& http() const { return http_; }
  TaskRegistry& tasks() { return tasks_; }
  HostSlots& hostSlots() { return hostSlots_; }
  const Manifest& manifest() const { return manifest_; }
  const Options& options() const { return opts_; }
  const std::filesystem::path& appRoot() const { return appRoot_; }

 private:
  DownloadManager(Manifest m, std::filesystem::path statePath, std::filesystem::path appRoot,
                  std::int64_t speedLimit, Options opts);

  Manifest manifest_;
  StateFile state_;
  TaskRegistry tasks_;
  HostSlots hostSlots_;
  std::filesystem::path appRoot_;
  Options opts_;
  std::int64_t speedLimit_;
  std::int64_t dynamicSpeedLimit_ = 0;
  mutable std::atomic<std::int64_t> bytesTransferred_{0};  // counted by pace
  mutable std::shared_mutex mu_;  // guards the limits
  std::shared_ptr<httpc::ConnectionCache> connections_;
  httpc::Client http_;
  std::vector<ProgressCallback> progressCallbacks_;
  std::vector<StatusCallback> statusCallbacks_;
  // Last, so its running callbacks end before anything else goes.
  mutable Dispatcher notifier_;
};

}  // namespace vl::download
