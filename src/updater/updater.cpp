#include "updater/updater.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/sha256.hpp"
#include "platform/platform.hpp"
#include "sys/text.hpp"
#include "updater/fetch.hpp"
#include "updater/signature.hpp"

namespace vl::updater {

namespace fs = std::filesystem;

double DeltaUpdateInfo::CalculateSavings() const {
  if (FullSize == 0) return 0;
  // In doubles: sizes come from the feed, and their difference may not fit.
  const double full = static_cast<double>(FullSize);
  return (full - static_cast<double>(PatchSize)) / full * 100;
}

std::unique_ptr<Updater> Updater::New(std::string currentVersion, std::string updateURL,
                                      fs::path appRoot, Options opts) {
  return std::unique_ptr<Updater>(
      new Updater(std::move(currentVersion), std::move(updateURL), std::move(appRoot), std::move(opts)));
}

Updater::Updater(std::string currentVersion, std::string updateURL, fs::path appRoot,
                 Options opts)
    : currentVersion_(std::move(currentVersion)),
      updateURL_(std::move(updateURL)),
      appRoot_(std::move(appRoot)),
      httpClient_(httpc::ClientOptions{.timeout = opts.httpTimeout}),
      opts_(std::move(opts)) {
  // bspatch.exe ships beside the launcher, and Windows does not put the
  // launcher's folder on PATH.
  std::optional<std::string> search = opts_.searchPath;
  if (auto exe = currentExecutable()) {
    std::string path = search ? *search : sys::environmentVariable("PATH").value_or("");
    search = sys::fromPath(exe->parent_path()) + (path.empty() ? "" : platform::pathListSeparator() + path);
  }
  deltaUpdater_ = NewDeltaUpdater(search);
  // A key that cannot be read refuses every update rather than none.
  if (!opts_.updatePublicKey.empty() && !validPublicKey(opts_.updatePublicKey))
    logf("[Updater] update_public_key is not a base64 Ed25519 public key; every update will be refused");
}

std::optional<UpdateLease> Updater::TryBeginUpdate() const {
  bool expected = false;
  if (!busy_->compare_exchange_strong(expected, true)) return std::nullopt;
  return UpdateLease(busy_);
}

Result<fs::path> Updater::currentExecutable() const {
  if (!opts_.executablePath.empty()) return fs::absolute(opts_.executablePath);
  return platform::executablePath();
}

fs::path Updater::updateDir() const { return appRoot_ / "temp" / "update"; }

Result<std::optional<VersionInfo>> Updater::CheckUpdate(const Context& ctx) const {
  auto resp = httpClient_.send(ctx, getRequest(updateURL_));
  if (!resp) return fail(Error::wrap(resp.error(), "failed to fetch version info: {}", resp.error()));
  if ((*resp)->status() != 200) return fail("version check failed: HTTP {}", (*resp)->status());
  // Read in bounded pieces: a fast link could bring gigabytes within the
  // time limit.
  std::string body;
  std::vector<char> block(64 * 1024);
  for (;;) {
    auto n = (*resp)->read(block);
    if (!n) return fail(Error::wrap(n.error(), "failed to decode version info: {}", n.error()));
    if (*n == 0) break;
    if (body.size() + *n > opts_.maxFeedSize) return fail("version info too large");
    body.append(block.data(), *n);
  }
  VersionInfo info;
  if (auto r = json::decodeFirst(body, info); !r)
    return fail(Error::wrap(r.error(), "failed to decode version info: {}", r.error()));
  // Versions are compared for equality only: any other text is an update.
  if (info.Version == currentVersion_) return std::optional<VersionInfo>{};
  return std::optional<VersionInfo>(std::move(info));
}

Result<fs::path> Updater::DownloadUpdate(const VersionInfo& info, const Context& ctx) const {
  std::optional<fs::path> path;
  if (info.DeltaUpdate && deltaUpdater_) {
    auto p = downloadDeltaUpdate(*info.DeltaUpdate, ctx);
    Result<void> ok = p ? verifyUpdate(*p, info) : fail(p.error());
    if (ok) {
      path = *p;
    } else {
      outf("[Updater] Delta update failed, falling back to full download: {}\n", ok.error());
    }
  }
  if (!path) {
    auto p = downloadFullUpdate(info, ctx);
    if (!p) return p;
    if (auto ok = verifyUpdate(*p, info); !ok) return fail(ok.error());
    path = *p;
  }
  // Executable before it is moved into place, or the restart would fail.
  std::error_code ec;
  fs::permissions(*path,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  ec);
  if (ec) {
    Error cause = systemError("chmod", path->string(), ec.value());
    return fail(Error::wrap(cause, "failed to make update executable: {}", cause));
  }
  return *path;
}

Result<void> Updater::verifyUpdate(const fs::path& file, const VersionInfo& info) const {
  auto sum = sha256File(file);
  if (!sum) return fail(Error::wrap(sum.error(), "SHA256 verification error: {}", sum.error()));
  if (info.Checksum.empty() || *sum != info.Checksum) {
    std::error_code ec;
    fs::remove(file, ec);
    return fail("SHA256 mismatch: expected {}, got {}", info.Checksum, *sum);
  }
  if (!opts_.updatePublicKey.empty() &&
      !verifyFileSignature(opts_.updatePublicKey, info.Signature, file)) {
    std::error_code ec;
    fs::remove(file, ec);
    return fail("signature verification failed");
  }
  return {};
}

Result<fs::path> Updater::downloadFullUpdate(const VersionInfo& info, const Context& ctx) const {
  const fs::path dir = updateDir();
  if (auto r = makeDirs(dir); !r) return fail(Error::wrap(r.error(), "failed to create temp dir: {}", r.error()));

  auto resp = httpClient_.send(ctx, getRequest(info.DownloadURL));
  if (!resp) return fail(Error::wrap(resp.error(), "failed to download update: {}", resp.error()));
  if ((*resp)->status() != 200) return fail("download failed: HTTP {}", (*resp)->status());

  const fs::path file = dir / "launcher_new.exe";
  auto out = openFile(file, "wb");
  if (!out) return fail(Error::wrap(out.error(), "failed to create temp file: {}", out.error()));
  if (auto r = saveBody(**resp, std::move(*out), file); !r)
    return fail(Error::wrap(r.error(), "failed to save update: {}", r.error()));
  return file;
}

}  // namespace vl::updater
