#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/ranges.h>

#include "common/log.hpp"
#include "common/scope_guard.hpp"
#include "common/sha256.hpp"
#include "download/manager.hpp"
#include "download/install.hpp"
#include "download/pipeline.hpp"
#include "download/transfer.hpp"
#include "platform/platform.hpp"

namespace vl::download {

namespace fs = std::filesystem;

namespace {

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

Result<void> downloadResource(DownloadManager& m, const Context& ctx, const std::string& id) {
  const Resource* res = m.findResource(id);
  if (res == nullptr) return fail("resource not found: {}", id);

  // Two runs of one key would write the same download path: a later run
  // waits for the earlier one and then finds its outcome in the state file.
  if (auto r = m.tasks().waitForRunSlot(ctx, id); !r) return r;
  ScopeGuard slot([&] { m.tasks().releaseRunSlot(id); });

  const bool fetches = res->URLs && !res->URLs->empty();
  const fs::path target = m.targetPath(*res);
  auto recordFailed = [&](const Error& err) -> Result<void> {
    m.state().updateResource(id, failedState(err));
    return std::unexpected(err);
  };

  // Checked before anything is opened: a target above the root, or the root
  // itself, would write, truncate or delete files that are not ours.
  if (fetches && !m.isInsideRoot(target)) {
    return recordFailed(Error(fmt::format("invalid target path: {}", res->TargetPath)));
  }

  if (auto st = m.state().getResource(id); st && st->Status == kStatusCompleted) {
    if (!m.filesMissing(*res)) {
      logf("[Download] {} already completed, skipping", id);
      return {};
    }
    logf("[Download] {} is recorded completed but its files are missing, downloading again", id);
  }

  if (res->DependsOn) {
    for (const auto& dep : *res->DependsOn) {
      logf("[Download] {} waiting for dependency: {}", id, dep);
      if (!m.isInstalled(dep)) {
        // Waits that could never end fail at once, and say why.
        if (m.findResource(dep) == nullptr) {
          return recordFailed(Error(fmt::format("dependency not found: {}", dep)));
        }
        if (auto cycle = m.dependencyCycle(id, dep)) {
          return recordFailed(
              Error(fmt::format("dependency cycle: {}", fmt::join(*cycle, " -> "))));
        }
      }
      bool ready = false;
      for (int poll = 0; poll < m.options().dependencyPolls; ++poll) {
        if (m.isInstalled(dep)) {
          ready = true;
          break;
        }
        if (auto r = sleepFor(ctx, m.options().dependencyPollInterval); !r) return r;
      }
      if (!ready) {
        auto st = m.state().getResource(dep);
        if (st && st->Status == kStatusFailed && !st->Error.empty()) {
          return recordFailed(Error(fmt::format("dependency {} failed: {}", dep, st->Error)));
        }
        return recordFailed(Error(fmt::format("dependency not met after timeout: {}", dep)));
      }
      logf("[Download] {} dependency ready: {}", id, dep);
    }
  }

  auto [scope, cancel] = withCancel(ctx);
  auto task = m.tasks().add(id, cancel);
  ScopeGuard unregister([&, cancel = cancel] {
    m.tasks().remove(id, task);
    cancel();
  });

  const std::int64_t size = res->Size;
  fs::path downloadPath = target;
  if (res->Extract) downloadPath += ".tmp";

  m.state().updateResource(id, DownloadState{kStatusDownloading, 0, 0, size, 0, ""});
  m.notifyStatusChange(id, kStatusDownloading);

  if (!res->URLs || res->URLs->empty()) {
    logf("[Download] {} has no URLs, running post-install only", id);
    if (!res->PostInstall.empty()) {
      if (auto r = runPostInstall(res->PostInstall, m.appRoot()); !r) return recordFailed(r.error());
    }
    m.state().updateResource(id, DownloadState{kStatusCompleted, 100, 0, 0, 0, ""});
    m.notifyStatusChange(id, kStatusCompleted);
    return {};
  }

  const auto& urls = *res->URLs;
  const int mirrors = static_cast<int>(urls.size());
  const int attempts = std::max(1, m.options().attemptsPerMirror);
  auto retryPause = [&](int attempt) -> Clock::duration {
    // attempt >= 2; the last configured pause serves any further attempts.
    if (m.options().retryPauses.empty()) return Clock::duration::zero();
    std::size_t i = std::min<std::size_t>(attempt - 2, m.options().retryPauses.size() - 1);
    return m.options().retryPauses[i];
  };

  bool downloaded = false;
  Error lastErr;
  for (int u = 1; u <= mirrors && !downloaded; ++u) {
    const URLSource& mirror = urls[u - 1];
    logf("[Download] {} trying URL {}/{}: {} (source: {})", id, u, mirrors, mirror.URL,
         mirror.Source);
    for (int attempt = 1; attempt <= attempts; ++attempt) {
      if (attempt > 1) {
        auto pause = retryPause(attempt);
        logf("[Download] {} retry {}/{} after {}...", id, attempt - 1, attempts,
             formatDuration(pause));
        if (auto r = sleepFor(scope, pause); !r) return r;
      }
      std::optional<std::string> written;
      if (auto r = downloadFile(m, scope, mirror.URL, downloadPath, id, size,
                                res->SHA256.empty() ? nullptr : &written);
          !r) {
        logf("[Download] {} URL {} attempt {} failed: {}", id, u, attempt, r.error());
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
      logf("[Download] {} all retries failed for URL {}, trying next URL...", id, u);
    }
  }

  if (!downloaded) {
    logf("[Download] {} all URLs failed, last error: {}", id, lastErr);
    return recordFailed(lastErr);
  }

  if (res->Extract) {
    logf("[Download] {} extracting...", id);
    m.notifyStatusChange(id, kStatusExtracting);
    if (auto r = extractFile(downloadPath, target, res->ExtractFormat, m.options().freeDiskSpace); !r) {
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
    if (auto r = runPostInstall(res->PostInstall, m.appRoot()); !r) return recordFailed(r.error());
  }

  logf("[Download] {} completed", id);
  m.state().updateResource(id, DownloadState{kStatusCompleted, 100, size, size, 0, ""});
  m.notifyStatusChange(id, kStatusCompleted);
  return {};
}

}  // namespace vl::download
