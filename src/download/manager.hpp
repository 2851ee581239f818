#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace vl::download {

using namespace std::chrono_literals;

// ---- Download view of the manifest ----

struct URLSource {
  std::string URL;
  std::string Source;
  std::string Region;
  static constexpr auto jsonFields() {
    using json::field;
    return std::tuple{field("url", &URLSource::URL), field("source", &URLSource::Source),
                      field("region", &URLSource::Region)};
  }
};

struct Resource {
  std::string ID;
  std::optional<std::map<std::string, std::string>> Name;
  std::optional<std::map<std::string, std::string>> Description;
  std::string Category;
  std::string Priority;
  std::string Version;
  std::int64_t Size = 0;
  std::optional<std::vector<URLSource>> URLs;
  std::string SHA256;
  std::string TargetPath;
  bool Extract = false;
  std::string ExtractFormat;
  std::optional<std::vector<std::string>> DependsOn;
  std::optional<std::vector<std::string>> Tags;
  std::optional<std::vector<std::string>> Platform;
  std::string PostInstall;
  static constexpr auto jsonFields() {
    using json::field;
    return std::tuple{
        field("id", &Resource::ID),
        field("name", &Resource::Name),
        field("description", &Resource::Description),
        field("category", &Resource::Category),
        field("priority", &Resource::Priority),
        field("version", &Resource::Version),
        field("size", &Resource::Size),
        field("urls", &Resource::URLs),
        field("sha256", &Resource::SHA256),
        field("target_path", &Resource::TargetPath),
        field("extract", &Resource::Extract),
        field("extract_format", &Resource::ExtractFormat),
        field("depends_on", &Resource::DependsOn),
        field("tags", &Resource::Tags),
        field("platform", &Resource::Platform),
        field("post_install", &Resource::PostInstall),
    };
  }
};

struct Manifest {
  std::string Version;
  std::string Timestamp;
  std::string AppVersion;
  std::optional<std::map<std::string, Resource>> Resources;
  static constexpr auto jsonFields() {
    using json::field;
    return std::tuple{field("version", &Manifest::Version),
                      field("timestamp", &Manifest::Timestamp),
                      field("app_version", &Manifest::AppVersion),
                      field("resources", &Manifest::Resources)};
  }
};

// Reads the download view; a read or decode error is returned unchanged.
Result<Manifest> loadManifest(const std::filesystem::path& path);

// The whole content of a file; errors read like "open <path>: <reason>".
Result<std::string> readWholeFile(const std::filesystem::path& path);

// ---- State file ----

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

// Per-resource download state, kept in memory and written whole to the
// state file after every change.
class StateFile {
 public:
  explicit StateFile(std::filesystem::path path);

  void load();
  Result<void> save();
  void updateResource(const std::string& id, const DownloadState& state);
  std::optional<DownloadState> getResource(const std::string& id) const;
  std::map<std::string, DownloadState> copyAll() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  mutable std::shared_mutex mu_;  // guards resources_
  std::mutex saveMu_;             // serialises writes of the file
  std::map<std::string, DownloadState> resources_;
  std::filesystem::path path_;
};

// ---- Events ----

struct ProgressEvent {
  std::string ResourceID;
  std::string Status;
  double ProgressPct = 0;
  std::int64_t DownloadedB = 0;
  std::int64_t TotalB = 0;
  double SpeedBps = 0;
  std::int64_t CurrentChunk = 0;
  std::int64_t TotalChunks = 0;
  static constexpr auto jsonFields() {
    using json::field;
    return std::tuple{field("resource_id", &ProgressEvent::ResourceID),
                      field("status", &ProgressEvent::Status),
                      field("progress_percent", &ProgressEvent::ProgressPct),
                      field("downloaded_bytes", &ProgressEvent::DownloadedB),
                      field("total_bytes", &ProgressEvent::TotalB),
                      field("speed_bps", &ProgressEvent::SpeedBps),
                      field("current_chunk", &ProgressEvent::CurrentChunk),
                      field("total_chunks", &ProgressEvent::TotalChunks)};
  }
};

using ProgressCallback = std::function<void(const ProgressEvent&)>;
using StatusCallback = std::function<void(const std::string& id, const std::string& status)>;

// ---- Pause control ----

// The pause gate shared by the chunk workers of one chunked transfer.
class PauseController {
 public:
  bool IsPaused() const;
  void Pause();
  void Reset();
  void Resume();
  // Returns at once when not paused; otherwise waits for the resume or the
  // end of the context (its error).
  Result<void> WaitForResume(const Context& ctx) const;

 private:
  mutable std::shared_mutex mu_;
  bool paused_ = false;
  Signal pauseChan_;
  Signal resumeChan_;
};

// The registry entry of one running pipeline run.
struct DownloadTask {
  std::string ResourceID;
  CancelFunc Cancel;
  bool Paused = false;
  Signal PauseChan;
  Signal ResumeChan;
  std::shared_ptr<PauseController> pauseController;  // written under the manager's write lock
  std::mutex mu;  // guards Paused and the two signals
};

struct ChunkInfo {
  int Index = 0;
  std::int64_t StartByte = 0;
  std::int64_t EndByte = 0;
  std::int64_t Downloaded = 0;
};

// ---- Speed limiting ----

// A transfer's pacing window.
struct PacingWindow {
  Clock::time_point start = Clock::now();
  std::int64_t bytes = 0;
};

// The pacing step for a block of n bytes under `limit`: returns how long to
// sleep (zero for none) and restarts the window when a sleep is due. `now`
// is the current time; the window is left untouched without a limit.
Clock::duration pacingDelay(PacingWindow& w, std::int64_t n, std::int64_t limit,
                            Clock::duration minAge, Clock::time_point now);

// ---- The manager ----

// Timing and sizing defaults; tests shrink them.
struct Options {
  Clock::duration progressInterval = 500ms;
  Clock::duration dependencyPollInterval = 1s;
  int dependencyPolls = 60;
  int attemptsPerMirror = 3;
  std::vector<Clock::duration> retryPauses{1s, 2s};  // before attempt 2, 3
  std::int64_t chunkThreshold = 1073741824000LL;    // above it: chunked transfer
  std::int64_t chunkSize = 4194304;
  int chunkLimit = 4;
  Clock::duration chunkPacingMinAge = 100ms;
  // An attempt that receives no byte for this long fails; time paused or
  // spent in a pacing sleep does not count.
  Clock::duration stallTimeout = 30s;
  // Free bytes on the file system of an existing path; empty: asked of the
  // system. Tests set it to stand for a nearly full disk.
  std::function<Result<std::uint64_t>(const std::filesystem::path&)> freeDiskSpace;
  std::string huggingFaceEndpoint = "https://huggingface.co";
  std::string modelScopeEndpoint = "https://modelscope.cn";
};

class DownloadManager {
 public:
  static Result<std::unique_ptr<DownloadManager>> NewDownloadManager(
      const std::filesystem::path& manifestPath, const std::filesystem::path& statePath,
      const std::filesystem::path& appRoot, std::int64_t speedLimit, Options opts = {});

  // Notifications and queries.
  void AddProgressCallback(ProgressCallback cb);
  void AddStatusCallback(StatusCallback cb);
  std::map<std::string, DownloadState> GetAllStates() const;
  bool ResourceExists(const std::string& id) const;
  bool IsResourceReady(const std::string& id) const;

  // Pause control.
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

  // Internal steps, public for the tests.
  std::vector<std::string> topologicalSort(const std::vector<std::string>& ids) const;
  Result<void> downloadResource(const Context& ctx, const std::string& id);
  // With `writtenDigest`, a successful attempt that wrote the whole file in
  // order (a resumed prefix read back first) leaves there the file's SHA-256,
  // hashed as the bytes were written; otherwise it is left empty.
  Result<void> downloadFile(const Context& ctx, const std::string& url,
                            const std::filesystem::path& dest, const std::string& id,
                            std::int64_t declaredSize,
                            std::optional<std::string>* writtenDigest = nullptr);
  Result<void> downloadFileSingle(const Context& ctx, const std::string& url,
                                  const std::filesystem::path& dest, const std::string& id,
                                  std::int64_t totalSize, std::int64_t startOffset,
                                  std::optional<std::string>* writtenDigest = nullptr);
  Result<void> downloadFileConcurrent(const Context& ctx, const std::string& url,
                                      const std::filesystem::path& dest, const std::string& id,
                                      std::int64_t totalSize, std::int64_t chunkSize,
                                      std::int64_t chunkLimit);
  Result<std::string> resolveURL(const std::string& url) const;
  Result<void> extractFile(const std::filesystem::path& archive,
                           const std::filesystem::path& targetDir, const std::string& format);
  Result<void> runPostInstall(const std::string& command);
  void notifyProgress(const ProgressEvent& ev) const;
  void notifyStatusChange(const std::string& id, const std::string& status) const;

  // The pacing step of a transfer after a block of n bytes: sleeps when the
  // window is ahead of the limit. The sleep ends early when `ctx` ends, so a
  // cancelled download stops promptly.
  void pace(PacingWindow& w, std::int64_t n, Clock::duration minAge, const Context& ctx) const;

  // The registered task of a running download, or null.
  std::shared_ptr<DownloadTask> findTask(const std::string& id) const;
  // Registers a fresh task for a starting run (replacing any under the id).
  std::shared_ptr<DownloadTask> registerTask(const std::string& id, CancelFunc cancel);
  // Removes the run's task; a task that has since replaced it stays.
  void removeTask(const std::string& id, const std::shared_ptr<DownloadTask>& task);
  // Attaches a chunked transfer's pause gate to the id's task, if registered.
  void attachPauseController(const std::string& id, std::shared_ptr<PauseController> pc);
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
  const Manifest& manifest() const { return manifest_; }
  const Options& options() const { return opts_; }
  const std::filesystem::path& appRoot() const { return appRoot_; }

 private:
  DownloadManager(Manifest m, std::filesystem::path statePath, std::filesystem::path appRoot,
                  std::int64_t speedLimit, Options opts);

  // One pipeline run per key at a time: waits until no other run holds the
  // key (or the context ends), then holds it until releaseRunSlot.
  Result<void> waitForRunSlot(const Context& ctx, const std::string& id);
  void releaseRunSlot(const std::string& id);

  Manifest manifest_;
  StateFile state_;
  std::filesystem::path appRoot_;
  Options opts_;
  std::int64_t speedLimit_;
  std::int64_t dynamicSpeedLimit_ = 0;
  mutable std::atomic<std::int64_t> bytesTransferred_{0};  // counted by pace
  std::map<std::string, std::shared_ptr<DownloadTask>> activeDownloads_;
  // Keys with a pipeline run under way; each signal fires when its run ends.
  std::map<std::string, Signal> runningRuns_;  // guarded by mu_
  mutable std::shared_mutex mu_;  // guards activeDownloads_ and the limits
  std::vector<ProgressCallback> progressCallbacks_;
  std::vector<StatusCallback> statusCallbacks_;
};

// Streams the file through SHA-256: (matches, lower-case hex digest).
// `known` is the digest of the file's bytes when the transfer already hashed
// them as it wrote them; the file is then not read again.
Result<std::pair<bool, std::string>> verifyFileSHA256(
    const std::filesystem::path& path, const std::string& expected,
    const std::optional<std::string>& known = std::nullopt);

}  // namespace vl::download
