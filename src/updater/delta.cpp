/*
 * Builds the new executable from the running one and a downloaded patch, using the external
 * bspatch program. The lookup comes first, and without bspatch NewDeltaUpdater gives no
 * DeltaUpdater to call. downloadDeltaUpdate saves the patch in the update folder, checks its
 * SHA-256 and only then lets ApplyPatch run bspatch on it. The path it returns is that of the
 * rebuilt file; the swap itself is not done here.
 */
#include "updater/delta.hpp"

#include <system_error>

#include "common/files.hpp"
#include "common/log.hpp"
#include "platform/child.hpp"
#include "platform/platform.hpp"
#include "sys/text.hpp"
#include "updater/fetch.hpp"
#include "updater/updater.hpp"

namespace vl::updater {

namespace fs = std::filesystem;

Result<PatchPrograms> CheckBsdiffAvailable(const std::optional<std::string>& searchPath) {
  // A failed lookup counts as not found.
  auto bspatch = platform::lookPath("bspatch", searchPath);
  if (!bspatch) return fail("bspatch not found in PATH");
  auto bsdiff = platform::lookPath("bsdiff", searchPath);
  // bsdiff is optional and its path may stay empty, as ApplyPatch runs only bspatch.
  return PatchPrograms{bsdiff ? *bsdiff : std::string(), *bspatch};
}

std::optional<DeltaUpdater> NewDeltaUpdater(const std::optional<std::string>& searchPath) {
  auto p = CheckBsdiffAvailable(searchPath);
  if (!p) return std::nullopt;
  return DeltaUpdater(std::move(*p));
}

Result<void> DeltaUpdater::ApplyPatch(const fs::path& oldFile, const fs::path& newFile,
                                      const fs::path& patchFile) const {
  if (bspatchPath.empty()) return fail("bspatch path not configured");
  std::error_code ec;
  // A check that itself fails (ec set) is not taken for a missing file: bspatch still gets to try
  // it.
  if (!fs::exists(oldFile, ec) && !ec) return fail("old file not found: {}", sys::fromPath(oldFile));
  if (!fs::exists(patchFile, ec) && !ec)
    return fail("patch file not found: {}", sys::fromPath(patchFile));
  if (auto r = makeDirs(newFile.parent_path()); !r)
    return fail(Error::wrap(r.error(), "failed to create output directory: {}", r.error()));

  // bspatch takes its arguments in the order old, new, patch. If it could not be run there is no
  // output to report; if it ran and failed, its exit code and output go into the error.
  auto run = platform::runCapture(
      bspatchPath, {sys::fromPath(oldFile), sys::fromPath(newFile), sys::fromPath(patchFile)}, {}, {});
  if (!run) return fail(Error::wrap(run.error(), "bspatch failed: {}\nOutput: {}", run.error(), ""));
  if (run->exitCode != 0) {
    Error cause(fmt::format("exit status {}", run->exitCode));
    return fail(Error::wrap(cause, "bspatch failed: {}\nOutput: {}", cause, run->output));
  }
  logf("[DeltaUpdater] Patch applied: {} + {} -> {}\n", sys::fromPath(oldFile),
       sys::fromPath(patchFile), sys::fromPath(newFile));
  return {};
}

// Call only when deltaUpdater_ is set: it is dereferenced below.
Result<fs::path> Updater::downloadDeltaUpdate(const DeltaUpdateInfo& delta, const Context& ctx) const {
  auto exe = currentExecutable();
  if (!exe) return fail(Error::wrap(exe.error(), "failed to get current executable: {}", exe.error()));
  const fs::path dir = updateDir();
  if (auto r = makeDirs(dir); !r)
    return fail(Error::wrap(r.error(), "failed to create temp dir: {}", r.error()));

  // Declared before resp and so destroyed after it, as the response must not outlive the guard.
  download::StallGuard guard(ctx, opts_.downloadStallTimeout);
  auto resp = fetch(downloadClient_, guard, delta.PatchURL);
  if (!resp) return fail(Error::wrap(resp.error(), "failed to download patch: {}", resp.error()));
  if ((*resp)->status() != 200) return fail("patch download failed: HTTP {}", (*resp)->status());

  const fs::path patch = dir / "launcher.patch";
  auto out = openFile(patch, "wb");
  if (!out) return fail(Error::wrap(out.error(), "failed to create patch file: {}", out.error()));
  // Hashed as it arrives, and never past the size the feed declares.
  auto sum = saveBody(**resp, std::move(*out), patch,
                      delta.PatchSize > 0 ? delta.PatchSize : opts_.maxDownloadSize, guard);
  if (!sum) return fail(Error::wrap(sum.error(), "failed to save patch: {}", sum.error()));
  // The body has been read, so the response is let go before bspatch runs.
  resp->reset();

  // The patch is checked before bspatch reads it.
  if (delta.PatchSHA256.empty() || *sum != delta.PatchSHA256) {
    // A feed entry without a sum is refused as well. The comparison is exact, so the letter case
    // of the hex digits must match too.
    removeRefused(patch);
    return fail("SHA256 mismatch: expected {}, got {}", delta.PatchSHA256, *sum);
  }

  const fs::path newExe = dir / "launcher_new.exe";
  if (auto r = deltaUpdater_->ApplyPatch(*exe, newExe, patch); !r)
    return fail(Error::wrap(r.error(), "failed to apply patch: {}", r.error()));
  removeRefused(patch);

  outf("[Updater] Delta update applied, saved {:.1f}% bandwidth\n", delta.CalculateSavings());
  return newExe;
}

}  // namespace vl::updater
