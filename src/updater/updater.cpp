/*
 * Finds out whether the feed offers another launcher, then downloads it and proves that it runs.
 * CheckUpdate reads the feed within a size limit and has decodeFeed parse and verify it; the
 * resulting VersionInfo is what DownloadUpdate works from. That tries the delta patch first, falls
 * back to the whole file, and hands out a path after digest, size and a trial run have passed. The
 * constructor reads the note an update script may have left, and CheckUpdate uses it to hold back
 * a version that was rolled back. Downloads share one folder, so callers should hold the lease
 * from TryBeginUpdate meanwhile.
 */
#include "updater/updater.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/sha256.hpp"
#include "platform/platform.hpp"
#include "platform/child.hpp"
#include "sys/text.hpp"
#include "updater/fetch.hpp"
#include "updater/signature.hpp"

namespace vl::updater {

namespace fs = std::filesystem;

// A full size of 200 with a patch of 50 gives 75. A patch larger than the full file gives a
// negative figure, and the zero test keeps the division defined.
double DeltaUpdateInfo::CalculateSavings() const {
  if (FullSize == 0) return 0;
  // In doubles: sizes come from the feed, and their difference may not fit.
  const double full = static_cast<double>(FullSize);
  return (full - static_cast<double>(PatchSize)) / full * 100;
}

namespace {

// An empty part is not a number. The lambda takes unsigned char because isdigit is undefined for
// negative values.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Numbers by value (without leading zeros, longer is larger), else as text.
int compareParts(std::string_view a, std::string_view b) {
  const bool na = allDigits(a), nb = allDigits(b);
  if (na && nb) {
    while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
    while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
    // Nothing is converted to an integer, so a number of any length cannot overflow. "010" against
    // "9" becomes "10" against "9" and is larger by length; at equal length the text order below
    // is the numeric order.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  } else if (na != nb) {
    return na ? -1 : 1;  // numeric identifiers sort first
  }
  const int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// The parts are views into the caller's text and must not outlive it. An empty text gives one
// empty part, and "1..2" gives three.
std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    auto dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

int compareVersions(std::string_view a, std::string_view b) {
  // Build metadata ("+abc") does not order versions.
  a = a.substr(0, a.find('+'));
  b = b.substr(0, b.find('+'));
  if (a.starts_with('v')) a.remove_prefix(1);
  if (b.starts_with('v')) b.remove_prefix(1);
  // Looked for after the build metadata is cut off, since that may hold a dash itself: "1.0.0+a-b"
  // is no pre-release.
  const auto dashA = a.find('-'), dashB = b.find('-');
  auto numA = splitDots(a.substr(0, dashA)), numB = splitDots(b.substr(0, dashB));
  for (std::size_t i = 0; i < std::max(numA.size(), numB.size()); ++i) {
    // Pads the shorter version, so "1.2" equals "1.2.0" and comes before "1.2.1".
    const std::string_view x = i < numA.size() ? numA[i] : "0", y = i < numB.size() ? numB[i] : "0";
    if (int c = compareParts(x, y); c != 0) return c;
  }
  const bool preA = dashA != std::string_view::npos, preB = dashB != std::string_view::npos;
  if (!preA || !preB) return preA == preB ? 0 : preA ? -1 : 1;  // a pre-release comes first
  auto idsA = splitDots(a.substr(dashA + 1)), idsB = splitDots(b.substr(dashB + 1));
  for (std::size_t i = 0; i < std::min(idsA.size(), idsB.size()); ++i)
    if (int c = compareParts(idsA[i], idsB[i]); c != 0) return c;
  // All shared identifiers are equal here, so the shorter list comes first: "rc.1" before
  // "rc.1.2".
  return idsA.size() == idsB.size() ? 0 : idsA.size() < idsB.size() ? -1 : 1;
}

fs::path rolledBackFile(const fs::path& appRoot) { return appRoot / "temp" / "update-rolled-back.txt"; }

// "1.4.0\r\nno answer\r\nagain\r\n" gives version "1.4.0", reason "no answer" and offerAgain true.
// A text whose first line is empty or blank is no note at all.
std::optional<RollbackNote> parseRollbackNote(std::string_view text) {
  // One item a line; cmd ends its lines with CRLF.
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string line(text.substr(0, nl));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  // Trailing spaces must go because CheckUpdate compares the version for exact equality, and a
  // leftover space would let the rolled back version be offered again.
  auto trimmed = [](std::string v) {
    while (!v.empty() && v.back() == ' ') v.pop_back();
    return v;
  };
  if (lines.empty() || trimmed(lines[0]).empty()) return std::nullopt;
  RollbackNote note{trimmed(lines[0]), lines.size() > 1 ? trimmed(lines[1]) : "", false};
  if (note.reason.empty()) note.reason = "the new launcher did not answer";
  // A missing or different third line leaves this false, which keeps the version held back.
  note.offerAgain = lines.size() > 2 && trimmed(lines[2]) == "again";
  return note;
}

// The constructor is private, so std::make_unique could not reach it.
std::unique_ptr<Updater> Updater::New(std::string currentVersion, std::string updateURL,
                                      fs::path appRoot, Options opts) {
  return std::unique_ptr<Updater>(
      new Updater(std::move(currentVersion), std::move(updateURL), std::move(appRoot), std::move(opts)));
}

// Members are initialised in the order the class declares them. Both clients come before opts_, so
// they read opts before it is moved from; declaring opts_ earlier would hand them a moved-from
// object.
Updater::Updater(std::string currentVersion, std::string updateURL, fs::path appRoot,
                 Options opts)
    : currentVersion_(std::move(currentVersion)),
      updateURL_(std::move(updateURL)),
      appRoot_(std::move(appRoot)),
      httpClient_(httpc::ClientOptions{.timeout = opts.httpTimeout, .systemProxy = opts.systemProxy}),
      downloadClient_(httpc::ClientOptions{.timeout = std::nullopt, .connections = nullptr, .systemProxy = opts.systemProxy}),
      opts_(std::move(opts)) {
  // bspatch.exe ships beside the launcher, and Windows does not put the
  // launcher's folder on PATH.
  std::optional<std::string> search = opts_.searchPath;
  if (auto exe = currentExecutable()) {
    std::string path = search ? *search : sys::environmentVariable("PATH").value_or("");
    // The launcher's own folder is searched first. With an empty path no separator is added, since
    // an empty entry in such a list can mean the current directory.
    search = sys::fromPath(exe->parent_path()) + (path.empty() ? "" : platform::pathListSeparator() + path);
  }
  deltaUpdater_ = NewDeltaUpdater(search);
  // A key that cannot be read refuses every update rather than none.
  if (!opts_.updatePublicKey.empty() && !validPublicKey(opts_.updatePublicKey))
    logf("[Updater] update_public_key is not a base64 Ed25519 public key; every update will be refused");
  // Left by an update script that had to put this launcher back.
  if (auto text = readWholeFile(rolledBackFile(appRoot_))) rollbackNote_ = parseRollbackNote(*text);
  if (rollbackNote_) {
    if (rollbackNote_->offerAgain) {
      logf("[Updater] The update to {} was not installed: {}", rollbackNote_->version, rollbackNote_->reason);
    } else {
      // Set just for a version that was installed and put back. One marked "again" leaves
      // rolledBack_ empty, so CheckUpdate goes on offering it.
      rolledBack_ = rollbackNote_->version;
      logf("[Updater] The update to {} was rolled back: {}; it is not offered again", rolledBack_,
           rollbackNote_->reason);
    }
  }
}

std::optional<UpdateLease> Updater::TryBeginUpdate() const {
  bool expected = false;
  // Test and set are one atomic step, so of two callers at the same moment one gets the lease. The
  // lease shares ownership of the flag, so it can clear it even after the Updater is gone.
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
    // Tested before appending, so body never grows past maxFeedSize; at most one 64 KiB block is
    // held beyond it.
    if (body.size() + *n > opts_.maxFeedSize) return fail("version info too large");
    body.append(block.data(), *n);
  }
  auto decoded = decodeFeed(body, opts_.updatePublicKey);
  if (!decoded) return fail(decoded.error());
  VersionInfo& info = *decoded;
  // A feed without a platform passes when no key is configured. With a key it must name this
  // system, because a signature on another system's feed would verify here just as well.
  if (info.Platform != opts_.platform && (!info.Platform.empty() || !opts_.updatePublicKey.empty()))
    return fail("this update is for {}", info.Platform.empty() ? "no named platform" : info.Platform);
  // Versions are compared for equality only: any other text is an update.
  if (info.Version == currentVersion_) return std::optional<VersionInfo>{};
  // What the script put back stays back until the feed moves on.
  if (!rolledBack_.empty() && info.Version == rolledBack_) return std::optional<VersionInfo>{};
  return std::optional<VersionInfo>(std::move(info));
}

Result<VersionInfo> decodeFeed(std::string_view body, std::string_view publicKey) {
  auto doc = json::parseFirst(body);
  if (!doc) return fail(Error::wrap(doc.error(), "failed to decode version info: {}", doc.error()));
  VersionInfo info;
  if (auto r = json::decodeValue(*doc, info); !r)
    return fail(Error::wrap(r.error(), "failed to decode version info: {}", r.error()));
  if (info.Version.empty()) return fail("failed to decode version info: no version");
  // With a key, nothing of a feed that does not verify is shown or used.
  if (!publicKey.empty()) {
    // The signed text is built from the parsed document and not from info, so keys that
    // VersionInfo does not know are covered too.
    auto signedText = signedFeedText(*doc);
    if (!signedText || !verifySignature(publicKey, info.Signature, *signedText))
      return fail("update feed signature verification failed");
  }
  return info;
}

// The same version compares as 0 and passes. Without a public key an older version passes as well.
Result<void> Updater::CheckInstallable(const VersionInfo& info) const {
  // A signed old release could be replayed by whoever holds the feed host.
  if (!opts_.updatePublicKey.empty() && compareVersions(info.Version, currentVersion_) < 0)
    return fail("refusing to go back from {} to {}", currentVersion_, info.Version);
  return {};
}

Result<fs::path> Updater::DownloadUpdate(const VersionInfo& info, const Context& ctx) const {
  if (auto r = CheckInstallable(info); !r) return fail(r.error());
  std::optional<fs::path> path;
  if (info.DeltaUpdate && deltaUpdater_) {
    // A failure on the delta path does not end the update: path stays empty and the full download
    // below is tried. The patched file is held to the same checksum and size as a full download,
    // so a wrong patch result is not taken.
    auto p = downloadDeltaUpdate(*info.DeltaUpdate, ctx);
    // bspatch wrote the file: its digest is read back, in blocks.
    Result<std::string> sum = p ? sha256File(*p) : Result<std::string>(fail(p.error()));
    Result<void> ok;
    if (!sum && p) ok = fail(Error::wrap(sum.error(), "SHA256 verification error: {}", sum.error()));
    else if (!sum) ok = fail(sum.error());
    else ok = verifyUpdate(*p, *sum, info);
    if (ok) {
      path = *p;
    } else {
      outf("[Updater] Delta update failed, falling back to full download: {}\n", ok.error());
    }
  }
  if (!path) {
    auto p = downloadFullUpdate(info, ctx);
    if (!p) return fail(p.error());
    path = std::move(*p);
  }
  // Executable before it is moved into place, or the restart would fail.
  std::error_code ec;
  fs::permissions(sys::osPath(*path),
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  ec);
  if (ec) {
    Error cause = systemError("chmod", path->string(), ec.value());
    return fail(Error::wrap(cause, "failed to make update executable: {}", cause));
  }
  // Comes after the permissions, as the file must be executable to be run. A failure here ends the
  // update even for a patched file, since its bytes already matched the feed's checksum and a full
  // download would bring the same ones.
  if (auto r = runsAsVersion(*path, info, ctx); !r) {
    removeRefused(*path);
    logf("[Updater] Update to {} refused: {}", info.Version, r.error());
    return fail(r.error());
  }
  {
    // This const method may run on several threads, so the mutable member is written under the
    // lock.
    std::lock_guard lock(mu_);
    downloadedVersion_ = info.Version;
  }
  return *path;
}

// A failed removal is logged and not returned, so the caller still reports why the download was
// refused.
void Updater::removeRefused(const fs::path& file) const {
  if (auto r = platform::removeFile(file, opts_.heldFiles); !r) {
    logf("[Updater] Cannot remove the refused download: {}", r.error());
  }
}

// An empty checksum is refused, never skipped. The comparison is by exact text, so the feed's hex
// must be written in the same case as the computed digest. The size is checked just when the feed
// declares one above 0.
Result<void> Updater::verifyUpdate(const fs::path& file, const std::string& sha256,
                                   const VersionInfo& info) const {
  if (info.Checksum.empty() || sha256 != info.Checksum) {
    removeRefused(file);
    return fail("SHA256 mismatch: expected {}, got {}", info.Checksum, sha256);
  }
  if (info.Size > 0) {
    std::error_code ec;
    const auto size = fs::file_size(sys::osPath(file), ec);
    if (ec || static_cast<std::int64_t>(size) != info.Size) {
      removeRefused(file);
      return fail("size mismatch: expected {} bytes", info.Size);
    }
  }
  return {};
}

// Before anything is moved: a file that cannot run here (another system, a
// broken build, one a scanner holds) fails now, while the old launcher runs.
Result<void> Updater::runsAsVersion(const fs::path& file, const VersionInfo& info,
                                    const Context& ctx) const {
  // The limit is derived from ctx, so the caller's cancellation still ends the run early.
  auto [limited, cancel] = withTimeout(ctx, opts_.versionRunTimeout);
  platform::CaptureOptions co;
  co.ctx = limited;
  auto run = platform::runCapture(sys::fromPath(file), {"version"}, {}, {}, co);
  cancel();
  if (!run) return fail(Error::wrap(run.error(), "the new launcher does not run: {}", run.error()));
  std::string out = run->output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  const std::string expected = "Velloran Launcher v" + info.Version;
  // The output must match as a whole once its line ends are stripped: for feed version "1.4.0" it
  // has to end in "v1.4.0", with no further text. This catches a feed that names one version and
  // delivers another.
  if (run->exitCode != 0 || out != expected) {
    // Keeps a program that prints a lot from flooding the error and the log.
    if (out.size() > 200) out = out.substr(0, 200) + "...";
    return fail("the new launcher does not run: \"version\" ended with status {} and printed \"{}\", not \"{}\"",
                run->exitCode, out, expected);
  }
  return {};
}

Result<fs::path> Updater::downloadFullUpdate(const VersionInfo& info, const Context& ctx) const {
  const fs::path dir = updateDir();
  if (auto r = makeDirs(dir); !r) return fail(Error::wrap(r.error(), "failed to create temp dir: {}", r.error()));

  // Declared before the response, whose context it is: it outlives it.
  download::StallGuard guard(ctx, opts_.downloadStallTimeout);
  auto resp = fetch(downloadClient_, guard, info.DownloadURL);
  if (!resp) return fail(Error::wrap(resp.error(), "failed to download update: {}", resp.error()));
  // Checked before the file is opened, so an error page neither truncates nor replaces what is
  // there.
  if ((*resp)->status() != 200) return fail("download failed: HTTP {}", (*resp)->status());

  const fs::path file = dir / "launcher_new.exe";
  auto out = openFile(file, "wb");
  if (!out) return fail(Error::wrap(out.error(), "failed to create temp file: {}", out.error()));
  // A declared size is also the limit for the body, so a longer one need not be read to its end.
  // The digest comes back from the saving itself, which spares the second read that a patched file
  // needs.
  auto sum = saveBody(**resp, std::move(*out), file, info.Size > 0 ? info.Size : opts_.maxDownloadSize, guard);
  if (!sum) return fail(Error::wrap(sum.error(), "failed to save update: {}", sum.error()));
  if (auto r = verifyUpdate(file, *sum, info); !r) return fail(r.error());
  return file;
}

}  // namespace vl::updater
