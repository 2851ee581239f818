#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/ranges.h>

#include "common/log.hpp"
#include "common/scope_guard.hpp"
#include "common/sha256.hpp"
#include "download/install.hpp"
#include "download/manager.hpp"
#include "download/pipeline.hpp"
#include "download/transfer.hpp"
#include "download/transfer_util.hpp"
#include "platform/platform.hpp"
#include "sys/text.hpp"

namespace vl::download {

namespace fs = std::filesystem;

namespace {

// Removes a file of the run, waiting while another program holds it.
Result<void> removeHeld(DownloadManager& m, const Context& ctx, const fs::path& p) {
  return platform::removeFile(p, m.options().heldFiles, ctx);
}

PostInstallLimits postInstallLimits(const DownloadManager& m) {
  return {m.options().postInstallLimit, m.options().postInstallDrain};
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

namespace {

// One pipeline run of a resource: what every step needs, and the failure
// record that ends the run.
struct Run {
  DownloadManager& m;
  const std::string& id;
  const Resource& res;
  fs::path target;

  Result<void> recordFailed(const Error& err) {
    m.state().updateResource(id, failedState(err));
    return std::unexpected(err);
  }
};

// Waits until the dependency is installed, woken by the start and end of
// runs. A dependency that failed with no run under way to retry it fails
// the wait at once.
Result<void> waitForDependency(Run& run, const Context& ctx, const std::string& dep,
                               Clock::time_point deadline) {
  DownloadManager& m = run.m;
  auto failedDependency = [&]() -> std::optional<Error> {
    auto st = m.state().getResource(dep);
    if (st && st->Status == kStatusFailed && !st->Error.empty())
      return Error(fmt::format("dependency {} failed: {}", dep, st->Error));
    return std::nullopt;
  };
  for (;;) {
    // Taken before looking, so a run that ends in between still wakes us.
    const Signal changed = m.tasks().runsChanged();
    if (m.isInstalled(dep)) return {};
    if (!m.tasks().running(dep)) {
      if (auto err = failedDependency()) return run.recordFailed(*err);
    }
    const Signal wake[] = {changed, ctx.doneSignal()};
    const bool woke = waitAny(wake, deadline).has_value();
    if (auto err = ctx.err()) return fail(*err);
    if (!woke) {
      if (m.isInstalled(dep)) return {};
      return run.recordFailed(
          failedDependency().value_or(Error(fmt::format("dependency not met after timeout: {}", dep))));
    }
  }
}

// Waits until each dependency is installed. Waits that could never end
// fail at once, and say why.
Result<void> waitForDependencies(Run& run, const Context& ctx) {
  if (!run.res.DependsOn) return {};
  DownloadManager& m = run.m;
  for (const auto& dep : *run.res.DependsOn) {
    logf("[Download] {} waiting for dependency: {}", run.id, dep);
    // A dependency whose "completed" record is on its way to disk counts
    // once it is there.
    if (auto r = m.state().waitSaved(ctx, dep); !r) return r;
    if (!m.isInstalled(dep)) {
      if (m.findResource(dep) == nullptr) {
        return run.recordFailed(Error(fmt::format("dependency not found: {}", dep)));
      }
      if (auto cycle = m.dependencyCycle(run.id, dep)) {
        return run.recordFailed(
            Error(fmt::format("dependency cycle: {}", fmt::join(*cycle, " -> "))));
      }
    }
    const auto deadline = Clock::now() + m.options().dependencyTimeout;
    if (auto r = waitForDependency(run, ctx, dep, deadline); !r) return r;
    logf("[Download] {} dependency ready: {}", run.id, dep);
  }
  return {};
}

// One attempt at one mirror: the transfer, then the SHA-256 check. A file
// with the wrong digest is removed so that the next attempt starts afresh.
// `retryAfter` receives the pause the host asked for, if it did.
Result<void> attemptMirror(Run& run, const Context& ctx, const URLSource& mirror, int u,
                           int attempt, const fs::path& downloadPath,
                           std::optional<Clock::duration>& retryAfter) {
  const Resource& res = run.res;
  const std::string& id = run.id;
  std::optional<std::string> written;
  if (auto r = downloadFile(run.m, ctx, mirror.URL, downloadPath, id, res.Size,
                            res.SHA256.empty() ? nullptr : &written, &retryAfter);
      !r) {
    logf("[Download] {} URL {} attempt {} failed: {}", id, u, attempt, r.error());
    return r;
  }
  logf("[Download] {} downloaded successfully from {}", id, mirror.Source);
  if (res.SHA256.empty()) return {};
  logf("[Download] {} verifying SHA256...", id);
  auto v = verifyFileSHA256(downloadPath, res.SHA256, written);
  if (!v) {
    logf("[Download] {} SHA256 verification error: {}", id, v.error());
    return fail(Error::wrap(v.error(), "SHA256 verification error: {}", v.error()));
  }
  if (!v->first) {
    logf("[Download] {} SHA256 mismatch: expected {}, got {}", id, res.SHA256, v->second);
    // Kept, the wrong bytes would be resumed by the next attempt.
    if (auto r = removeHeld(run.m, ctx, downloadPath); !r) return r;
    return fail("SHA256 mismatch: expected {}, got {}", res.SHA256, v->second);
  }
  logf("[Download] {} SHA256 verification passed", id);
  return {};
}

// Each mirror in turn, each several times with pauses between attempts,
// until one delivers a verified file.
Result<void> fetchVerified(Run& run, const Context& ctx, const fs::path& downloadPath) {
  const Options& opts = run.m.options();
  const std::string& id = run.id;
  const auto& urls = *run.res.URLs;
  const int mirrors = static_cast<int>(urls.size());
  const int attempts = std::max(1, opts.attemptsPerMirror);
  auto retryPause = [&](int attempt) -> Clock::duration {
    // attempt >= 2; the last configured pause serves any further attempts.
    if (opts.retryPauses.empty()) return Clock::duration::zero();
    std::size_t i = std::min<std::size_t>(attempt - 2, opts.retryPauses.size() - 1);
    return opts.retryPauses[i];
  };

  Error lastErr;
  for (int u = 1; u <= mirrors; ++u) {
    const URLSource& mirror = urls[u - 1];
    logf("[Download] {} trying URL {}/{}: {} (source: {})", id, u, mirrors, mirror.URL,
         mirror.Source);
    // What the mirror's host asked for after the last attempt (a 429 or 503
    // with "Retry-After") replaces the usual pause.
    std::optional<Clock::duration> asked;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
      if (attempt > 1) {
        auto pause = asked.value_or(retryPause(attempt));
        logf("[Download] {} retry {}/{} after {}...", id, attempt - 1, attempts,
             formatDuration(pause));
        if (auto r = sleepFor(ctx, pause); !r) return r;
      }
      auto r = attemptMirror(run, ctx, mirror, u, attempt, downloadPath, asked);
      if (r) return {};
      lastErr = r.error();
      // A pause does not reach a read that waits on a silent network; when
      // that attempt fails (its network gone), it costs nothing and the
      // next one waits for the resume.
      auto rec = run.m.state().getResource(id).value_or(DownloadState{});
      auto held = detail::waitWhilePaused(run.m, ctx, id, rec.DownloadedBytes, rec.TotalBytes);
      if (!held) return fail(held.error());
      if (*held) --attempt;
    }
    logf("[Download] {} all retries failed for URL {}, trying next URL...", id, u);
  }
  logf("[Download] {} all URLs failed, last error: {}", id, lastErr);
  return run.recordFailed(lastErr);
}

// A file already at the target with the declared size and digest (copied
// from another machine, or whole when an earlier run was stopped) is taken
// as it is, without a request. One of that size with another digest holds
// no prefix worth resuming, so it goes and the transfer starts from zero.
Result<bool> takeVerifiedCopy(Run& run, const Context& ctx) {
  const Resource& res = run.res;
  if (res.Extract || res.Size <= 0 || res.SHA256.empty()) return false;
  std::error_code ec;
  if (!fs::is_regular_file(sys::osPath(run.target), ec)) return false;
  auto size = fs::file_size(sys::osPath(run.target), ec);
  if (ec || size != static_cast<std::uintmax_t>(res.Size)) return false;
  auto v = verifyFileSHA256(run.target, res.SHA256);
  if (!v) return false;  // unreadable: the transfer's own open says why
  const std::string where = sys::fromPath(run.target);
  if (!v->first) {
    logf("[Download] {}: the file at {} has the declared size but not the declared digest, downloading it again",
         run.id, where);
    if (auto r = removeHeld(run.m, ctx, run.target); !r) return fail(run.recordFailed(r.error()).error());
    return false;
  }
  logf("[Download] {}: found a verified copy at {}", run.id, where);
  return true;
}

// Unpacks or keeps the verified file, flushes it to disk and runs the
// post-install command. A plain file with no command is flushed by the save
// of its "completed" record instead, with the files of every record that
// save holds: it is added to `flushWithRecord`.
Result<void> install(Run& run, const Context& ctx, const fs::path& downloadPath,
                     std::vector<fs::path>& flushWithRecord) {
  const Resource& res = run.res;
  if (res.Extract) {
    logf("[Download] {} extracting...", run.id);
    run.m.notifyStatusChange(run.id, kStatusExtracting);
    if (auto r = extractFile(downloadPath, run.target, res.ExtractFormat,
                             run.m.options().freeDiskSpace, run.m.options().heldFiles, ctx);
        !r) {
      return run.recordFailed(r.error());
    }
    // The archive goes only once its contents are safely on disk.
    if (auto r = platform::syncPath(run.target); !r) return run.recordFailed(r.error());
    if (auto r = removeHeld(run.m, ctx, downloadPath); !r) return run.recordFailed(r.error());
  } else if (!res.PostInstall.empty()) {
    // The command finds the file on disk.
    if (auto r = platform::syncPath(downloadPath); !r) return run.recordFailed(r.error());
  } else {
    flushWithRecord.push_back(downloadPath);
  }
  if (!res.PostInstall.empty()) {
    logf("[Download] {} running post-install...", run.id);
    if (auto r = runPostInstall(res.PostInstall, run.m.appRoot(), ctx, postInstallLimits(run.m));
        !r) {
      return run.recordFailed(r.error());
    }
  }
  return {};
}

}  // namespace

Result<void> downloadResource(DownloadManager& m, const Context& ctx, const std::string& id) {
  auto run = runResource(m, ctx, id);
  if (!run) return fail(run.error());
  if (*run) return (*run)->wait();
  return {};
}

Result<StateFile::CommitPtr> runResource(DownloadManager& m, const Context& ctx,
                                         const std::string& id) {
  const Resource* res = m.findResource(id);
  if (res == nullptr) return fail("resource not found: {}", id);

  // Two runs of one key would write the same download path: a later run
  // waits for the earlier one and then finds its outcome in the state file.
  // A run that ends in a "completed" record hands its slot to that record's
  // save: a later run then finds the record shown.
  if (auto r = m.tasks().waitForRunSlot(ctx, id); !r) return fail(r.error());
  bool slotHanded = false;
  ScopeGuard slot([&] {
    if (!slotHanded) m.tasks().releaseRunSlot(id);
  });
  // The record is shown, and its completion announced, once it is on disk
  // together with `files`.
  auto recordCompleted = [&](const DownloadState& st, std::vector<fs::path> files) {
    slotHanded = true;
    return m.state().commit(id, st, std::move(files), [&m, id](const Result<void>& r) {
      if (r) m.notifyStatusChange(id, kStatusCompleted);
      m.tasks().releaseRunSlot(id);
    });
  };

  Run run{m, id, *res, m.targetPath(*res)};
  const bool fetches = res->URLs && !res->URLs->empty();

  // Checked before anything is opened: a target above the root, or the root
  // itself, would write, truncate or delete files that are not ours.
  if (fetches && !m.isInsideRoot(run.target)) {
    return fail(run.recordFailed(Error(fmt::format("invalid target path: {}", res->TargetPath))).error());
  }

  if (auto st = m.state().getResource(id); st && st->Status == kStatusCompleted) {
    if (!m.filesMissing(*res)) {
      logf("[Download] {} already completed, skipping", id);
      return nullptr;
    }
    logf("[Download] {} is recorded completed but its files are missing, downloading again", id);
  }

  if (auto r = waitForDependencies(run, ctx); !r) return fail(r.error());

  auto [scope, cancel] = withCancel(ctx);
  auto task = m.tasks().add(id, cancel);
  ScopeGuard unregister([&, cancel = cancel] {
    m.tasks().remove(id, task);
    cancel();
  });

  const std::int64_t size = res->Size;
  m.state().updateProgress(id, DownloadState{kStatusDownloading, 0, 0, size, 0, ""});
  m.notifyStatusChange(id, kStatusDownloading);

  if (!fetches) {
    logf("[Download] {} has no URLs, running post-install only", id);
    if (!res->PostInstall.empty()) {
      if (auto r = runPostInstall(res->PostInstall, m.appRoot(), scope, postInstallLimits(m)); !r) {
        return fail(run.recordFailed(r.error()).error());
      }
    }
    return recordCompleted(DownloadState{kStatusCompleted, 100, 0, 0, 0, ""}, {});
  }

  fs::path downloadPath = run.target;
  if (res->Extract) downloadPath += ".tmp";
  auto copied = takeVerifiedCopy(run, scope);
  if (!copied) return fail(copied.error());
  if (!*copied) {
    if (auto r = fetchVerified(run, scope, downloadPath); !r) return fail(r.error());
  }
  std::vector<fs::path> flushWithRecord;
  if (auto r = install(run, scope, downloadPath, flushWithRecord); !r) return fail(r.error());

  logf("[Download] {} completed", id);
  return recordCompleted(DownloadState{kStatusCompleted, 100, size, size, 0, ""},
                         std::move(flushWithRecord));
}

}  // namespace vl::download
