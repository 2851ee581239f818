#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/ranges.h>

#include "common/log.hpp"
#include "common/sha256.hpp"
#include "download/manager.hpp"
#include "platform/platform.hpp"

namespace vl::download {

namespace fs = std::filesystem;

namespace {

// Runs a function when the scope is left, whichever way.
template <class F>
class OnExit {
 public:
  explicit OnExit(F f) : f_(std::move(f)) {}
  ~OnExit() { f_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F f_;
};

void removeQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

DownloadState failedState(const Error& err) {
  return DownloadState{kStatusFailed, 0, 0, 0, 0, err.message()};
}

}  // namespace

Result<std::pair<bool, std::string>> verifyFileSHA256(const fs::path& path,
                                                      const std::string& expected,
                                                      const std::optional<std::string>& known) {
  if (known) return std::pair{*known == expected, *known};
  auto digest = sha256File(path);
  if (!digest) return std::unexpected(digest.error());
  bool match = *digest == expected;
  return std::pair{match, std::move(*digest)};
}

Result<void> DownloadManager::waitForRunSlot(const Context& ctx, const std::string& id) {
  bool logged = false;
  for (;;) {
    Signal ended;
    {
      std::unique_lock lock(mu_);
      auto it = runningRuns_.find(id);
      if (it == runningRuns_.end()) {
        runningRuns_.emplace(id, Signal());
        return {};
      }
      ended = it->second;
    }
    if (!logged) {
      logf("[Download] {} is already being downloaded, waiting for that run to end", id);
      logged = true;
    }
    if (auto r = waitSignal(ctx, ended); !r) return r;
  }
}

void DownloadManager::releaseRunSlot(const std::string& id) {
  Signal ended;
  {
    std::unique_lock lock(mu_);
    auto it = runningRuns_.find(id);
    if (it == runningRuns_.end()) return;
    ended = it->second;
    runningRuns_.erase(it);
  }
  ended.fire();
}

Result<void> DownloadManager::downloadResource(const Context& ctx, const std::string& id) {
  const Resource* res = findResource(id);
  if (res == nullptr) return fail("resource not found: {}", id);

  // Two runs of one key would write the same download path: a later run
  // waits for the earlier one and then finds its outcome in the state file.
  if (auto r = waitForRunSlot(ctx, id); !r) return r;
  OnExit slot([&] { releaseRunSlot(id); });

  const bool fetches = res->URLs && !res->URLs->empty();
  const fs::path target = targetPath(*res);
  auto recordFailed = [&](const Error& err) -> Result<void> {
    state_.updateResource(id, failedState(err));
    return std::unexpected(err);
  };

  // Checked before anything is opened: a target above the root, or the root
  // itself, would write, truncate or delete files that are not ours.
  if (fetches && !isInsideRoot(target)) {
    return recordFailed(Error(fmt::format("invalid target path: {}", res->TargetPath)));
  }

  if (auto st = state_.getResource(id); st && st->Status == kStatusCompleted) {
    if (!filesMissing(*res)) {
      logf("[Download] {} already completed, skipping", id);
      return {};
    }
    logf("[Download] {} is recorded completed but its files are missing, downloading again", id);
  }

  if (res->DependsOn) {
    for (const auto& dep : *res->DependsOn) {
      logf("[Download] {} waiting for dependency: {}", id, dep);
      if (!isInstalled(dep)) {
        // Waits that could never end fail at once, and say why.
        if (findResource(dep) == nullptr) {
          return recordFailed(Error(fmt::format("dependency not found: {}", dep)));
        }
        if (auto cycle = dependencyCycle(id, dep)) {
          return recordFailed(
              Error(fmt::format("dependency cycle: {}", fmt::join(*cycle, " -> "))));
        }
      }
      bool ready = false;
      for (int poll = 0; poll < opts_.dependencyPolls; ++poll) {
        if (isInstalled(dep)) {
          ready = true;
          break;
        }
        if (auto r = sleepFor(ctx, opts_.dependencyPollInterval); !r) return r;
      }
      if (!ready) {
        auto st = state_.getResource(dep);
        if (st && st->Status == kStatusFailed && !st->Error.empty()) {
          return recordFailed(Error(fmt::format("dependency {} failed: {}", dep, st->Error)));
        }
        return recordFailed(Error(fmt::format("dependency not met after timeout: {}", dep)));
      }
      logf("[Download] {} dependency ready: {}", id, dep);
    }
  }

  auto [scope, cancel] = withCancel(ctx);
  auto task = registerTask(id, cancel);
  OnExit unregister([&, cancel = cancel] {
    removeTask(id, task);
    cancel();
  });

  const std::int64_t size = res->Size;
  fs::path downloadPath = target;
  if (res->Extract) downloadPath += ".tmp";

  state_.updateResource(id, DownloadState{kStatusDownloading, 0, 0, size, 0, ""});
  notifyStatusChange(id, kStatusDownloading);

  if (!res->URLs || res->URLs->empty()) {
    logf("[Download] {} has no URLs, running post-install only", id);
    if (!res->PostInstall.empty()) {
      if (auto r = runPostInstall(res->PostInstall); !r) return recordFailed(r.error());
    }
    state_.updateResource(id, DownloadState{kStatusCompleted, 100, 0, 0, 0, ""});
    notifyStatusChange(id, kStatusCompleted);
    return {};
  }

  const auto& urls = *res->URLs;
  const int mirrors = static_cast<int>(urls.size());
  const int attempts = std::max(1, opts_.attemptsPerMirror);
  auto retryPause = [&](int attempt) -> Clock::duration {
    // attempt >= 2; the last configured pause serves any further attempts.
    if (opts_.retryPauses.empty()) return Clock::duration::zero();
    std::size_t i = std::min<std::size_t>(attempt - 2, opts_.retryPauses.size() - 1);
    return opts_.retryPauses[i];
  };

  bool downloaded = false;
  Error lastErr;
  for (int m = 1; m <= mirrors && !downloaded; ++m) {
    const URLSource& mirror = urls[m - 1];
    logf("[Download] {} trying URL {}/{}: {} (source: {})", id, m, mirrors, mirror.URL,
         mirror.Source);
    for (int attempt = 1; attempt <= attempts; ++attempt) {
      if (attempt > 1) {
        auto pause = retryPause(attempt);
        logf("[Download] {} retry {}/{} after {}...", id, attempt - 1, attempts,
             formatDuration(pause));
        if (auto r = sleepFor(scope, pause); !r) return r;
      }
      std::optional<std::string> written;
      if (auto r = downloadFile(scope, mirror.URL, downloadPath, id, size,
                                res->SHA256.empty() ? nullptr : &written);
          !r) {
        logf("[Download] {} URL {} attempt {} failed: {}", id, m, attempt, r.error());
        lastErr = r.error();
        continue;
      }
      logf("[Download] {} downloaded successfully from {}", id, mirror.Source);
      if (res->SHA256.empty()) {
        downloaded = true;
        break;
      }
      logf("[Download] {} verifying SHA256...", id);
      auto v = verifyFileSHA256(downloadPath, res->SHA256, written);
      if (!v) {
        lastErr = Error::wrap(v.error(), "SHA256 verification error: {}", v.error());
        logf("[Download] {} SHA256 verification error: {}", id, v.error());
        continue;
      }
      if (!v->first) {
        lastErr = Error(fmt::format("SHA256 mismatch: expected {}, got {}", res->SHA256, v->second));
        logf("[Download] {} SHA256 mismatch: expected {}, got {}", id, res->SHA256, v->second);
        // Start the next attempt from the beginning, not from bad bytes.
        removeQuietly(downloadPath);
        continue;
      }
      logf("[Download] {} SHA256 verification passed", id);
      downloaded = true;
      break;
    }
    if (!downloaded) {
      logf("[Download] {} all retries failed for URL {}, trying next URL...", id, m);
    }
  }

  if (!downloaded) {
    logf("[Download] {} all URLs failed, last error: {}", id, lastErr);
    return recordFailed(lastErr);
  }

  if (res->Extract) {
    logf("[Download] {} extracting...", id);
    notifyStatusChange(id, kStatusExtracting);
    if (auto r = extractFile(downloadPath, target, res->ExtractFormat); !r) {
      return recordFailed(r.error());
    }
    // The archive goes only once its contents are safely on disk.
    if (auto r = platform::syncPath(target); !r) return recordFailed(r.error());
    removeQuietly(downloadPath);
  } else {
    if (auto r = platform::syncPath(downloadPath); !r) return recordFailed(r.error());
  }

  if (!res->PostInstall.empty()) {
    logf("[Download] {} running post-install...", id);
    if (auto r = runPostInstall(res->PostInstall); !r) return recordFailed(r.error());
  }

  logf("[Download] {} completed", id);
  state_.updateResource(id, DownloadState{kStatusCompleted, 100, size, size, 0, ""});
  notifyStatusChange(id, kStatusCompleted);
  return {};
}

}  // namespace vl::download
