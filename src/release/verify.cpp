/*
 * Tests a release folder by replaying what a launcher would do with it. The feed is decoded first,
 * and the decoded fields then drive the rest: the URLs are mapped back to files in the folder,
 * whose digests, sizes and signatures are compared with what the feed says. A patch, when offered,
 * is really applied to the previous build and its result compared with the full executable.
 * Findings are collected in one report, where problems and passed checks are kept apart, so a
 * single run can show several faults at once.
 */
#include "release/verify.hpp"

#include <random>
#include <system_error>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/sha256.hpp"
#include "release/authenticode.hpp"
#include "release/release.hpp"
#include "updater/delta.hpp"
#include "updater/signature.hpp"
#include "updater/updater.hpp"

namespace vl::release {

namespace fs = std::filesystem;

namespace {

// Lives for one run and writes into the caller's report. run() must fill info_ before the other
// checks, since they compare the folder against it.
class Checker {
 public:
  Checker(const VerifyOptions& o, VerifyReport& r) : opts_(o), report_(r) {}

  // Only an unreadable or undecodable feed ends the run early, as nothing could be compared
  // without it. Later problems are noted and the checks go on.
  void run() {
    const fs::path feedPath = opts_.folder / "version.json";
    auto text = readWholeFile(feedPath);
    if (!text) return problem("version.json", text.error().message());
    // What CheckUpdate does with the body.
    if (auto r = json::decodeFirst(*text, info_); !r)
      return problem("version.json", fmt::format("the launcher cannot decode it: {}", r.error()));

    if (info_.Version.empty()) problem("version", "missing: launchers refuse the feed");
    checkSignature(*text);
    // The cases are tried in order, so at most one platform problem is reported. The last compares
    // two yes/no answers: "windows-x64" with a file "app", or "linux-x64" with "app.exe", is a
    // mismatch.
    if (info_.Platform.empty())
      problem("platform", "missing: launchers with update_public_key refuse the feed");
    else if (!knownPlatform(info_.Platform))
      problem("platform", fmt::format("\"{}\" is no platform a launcher is built for", info_.Platform));
    else if ((info_.Platform == "windows-x64") != urlFileName(info_.DownloadURL).ends_with(".exe"))
      problem("platform", fmt::format("\"{}\" but the executable is {}", info_.Platform,
                                      urlFileName(info_.DownloadURL)));
    if (info_.BuildTime.empty()) problem("build_time", "missing");
    if (info_.UpdatedAt.zero) problem("updated_at", "missing");
    // Empty when the URL leads to no file. The checks of the executable are then skipped, while
    // checkDelta still runs with what it has.
    auto exe = publishedFile("download_url", info_.DownloadURL);
    if (exe) checkExecutable(*exe);
    // Decided by the file's extension and not by the feed's platform, so a wrong platform name
    // does not hide an unsigned .exe.
    if (exe && exe->extension() == ".exe") checkAuthenticode(*exe);
    if (info_.DeltaUpdate) checkDelta(*info_.DeltaUpdate, exe);
  }

 private:
  void problem(std::string field, std::string message) {
    report_.problems.push_back({std::move(field), std::move(message)});
  }

  // The folder's file that a published URL names.
  std::optional<fs::path> publishedFile(const std::string& field, const std::string& url) {
    if (!url.starts_with("http://") && !url.starts_with("https://")) {
      problem(field, fmt::format("\"{}\" is not an http:// or https:// URL", url));
      return std::nullopt;
    }
    const fs::path file = opts_.folder / urlFileName(url);
    std::error_code ec;
    if (urlFileName(url).empty() || !fs::is_regular_file(file, ec)) {
      problem(field, fmt::format("\"{}\" names {}, which is not in the folder", url, file.string()));
      return std::nullopt;
    }
    return file;
  }

  // An empty result means the failure is already reported under `field`, so callers just return
  // without a message of their own.
  std::optional<std::string> digest(const std::string& field, const fs::path& file) {
    auto sum = sha256File(file);
    if (!sum) problem(field, sum.error().message());
    return sum ? std::optional<std::string>(*sum) : std::nullopt;
  }

  void checkExecutable(const fs::path& exe) {
    auto sum = digest("checksum", exe);
    if (!sum) return;
    // The launcher compares the texts exactly.
    if (*sum != info_.Checksum) {
      problem("checksum", fmt::format("\"{}\" but {} has SHA-256 {}", info_.Checksum,
                                      exe.filename().string(), *sum));
    } else {
      report_.checked.push_back(fmt::format("checksum of {}", exe.filename().string()));
    }
    std::error_code ec;
    const auto size = static_cast<std::int64_t>(fs::file_size(exe, ec));
    // Zero stands for an absent size and gets its own message; other values must match the file's
    // byte count exactly.
    if (info_.Size == 0)
      problem("size", "missing: the download would have no bound but the launcher's own");
    else if (!ec && size != info_.Size)
      problem("size", fmt::format("{} but {} has {} bytes", info_.Size, exe.filename().string(), size));
  }

  // The launcher and the bspatch.exe beside it: signed both or neither, and
  // a signature must hold for the file as it is.
  void checkAuthenticode(const fs::path& exe) {
    std::vector<fs::path> files{exe};
    std::error_code ec;
    if (fs::is_regular_file(opts_.folder / "bspatch.exe", ec)) files.push_back(opts_.folder / "bspatch.exe");
    std::vector<bool> signedFiles;
    std::vector<std::string> unsignedWhy;
    bool anySigned = false;
    // A first pass over all files, because whether an unsigned file is a problem depends on the
    // others: with an unsigned launcher and a signed bspatch.exe, the launcher can only be judged
    // once bspatch.exe has been looked at.
    for (const auto& f : files) {
      auto has = hasAuthenticode(f);
      // A file that could not be examined counts as unsigned, and the error's text is kept as the
      // reason.
      signedFiles.push_back(has && *has);
      unsignedWhy.push_back(has ? "has no Authenticode signature" : has.error().message());
      anySigned = anySigned || signedFiles.back();
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string name = files[i].filename().string();
      if (!signedFiles[i]) {
        if (opts_.requireAuthenticode)
          problem(name, unsignedWhy[i]);
        else if (anySigned)
          problem(name, unsignedWhy[i] + ", though the folder's other executable has one");
        // Reached without a problem when no file is signed and signatures are not required; such
        // files are not listed as checked either.
        continue;
      }
      if (auto r = verifyAuthenticode(files[i], opts_.authenticodeCA, opts_.searchPath); !r)
        problem(name, r.error().message());
      else
        report_.checked.push_back(fmt::format("Authenticode signature of {}", name));
    }
  }

  // The launcher's own reading: decoder, "version" and the signature over
  // the feed.
  void checkSignature(const std::string& text) {
    // Without a key the signature cannot be judged. If that was allowed, the report still says so,
    // lest a clean result be read as a verified one.
    if (opts_.publicKey.empty()) {
      if (!opts_.allowUnsigned)
        problem("public key", "none given: pass the release's public key (or --unsigned to check "
                              "a folder for launchers without one)");
      else
        report_.checked.push_back("signature NOT checked (--unsigned)");
      return;
    }
    // The key is tested before the feed, so that a mistyped key is not reported as a bad
    // signature.
    if (!updater::validPublicKey(opts_.publicKey))
      return problem("public key", "not the base64 of an Ed25519 public key");
    if (info_.Signature.empty())
      return problem("signature", "missing: a launcher with update_public_key refuses the update");
    // Decodes the feed a second time, now with the key. It is given the text as read from disk,
    // not the fields already decoded.
    auto r = updater::decodeFeed(text, opts_.publicKey);
    if (!r) return problem("signature", fmt::format("the launcher refuses the feed: {}", r.error()));
    report_.checked.push_back("signature of the feed");
  }

  void checkDelta(const updater::DeltaUpdateInfo& d, const std::optional<fs::path>& exe) {
    if (d.VersionTo != info_.Version)
      problem("delta_update.version_to", fmt::format("\"{}\" but the release is \"{}\"", d.VersionTo, info_.Version));
    if (d.VersionFrom.empty()) problem("delta_update.version_from", "missing");
    auto patch = publishedFile("delta_update.patch_url", d.PatchURL);
    std::error_code ec;
    // Each size is set only when its file was found; the comparison of the two below runs only
    // when both were.
    std::int64_t patchSize = -1, fullSize = -1;
    if (patch) {
      patchSize = static_cast<std::int64_t>(fs::file_size(*patch, ec));
      if (d.PatchSize == 0)
        problem("delta_update.patch_size", "missing: the download would have no bound but the launcher's own");
      else if (!ec && patchSize != d.PatchSize)
        problem("delta_update.patch_size", fmt::format("{} but the patch has {} bytes", d.PatchSize, patchSize));
      if (auto sum = digest("delta_update.patch_sha256", *patch); sum && *sum != d.PatchSHA256)
        problem("delta_update.patch_sha256",
                fmt::format("\"{}\" but the patch has SHA-256 {}", d.PatchSHA256, *sum));
    }
    if (exe) {
      fullSize = static_cast<std::int64_t>(fs::file_size(*exe, ec));
      if (!ec && fullSize != d.FullSize)
        problem("delta_update.full_size", fmt::format("{} but the executable has {} bytes", d.FullSize, fullSize));
    }
    if (patch && exe) {
      // Equal sizes are reported too: a patch of 5000 bytes for a 5000 byte executable saves
      // nothing. The patch is tried regardless.
      if (patchSize >= fullSize) problem("delta_update", "the patch is not smaller than the executable");
      applyPatch(d, *patch, *exe);
    }
  }

  // The launcher's delta step: bspatch over the running (previous) build,
  // then the checks of the rebuilt file.
  void applyPatch(const updater::DeltaUpdateInfo& d, const fs::path& patch, const fs::path& exe) {
    fs::path previous = opts_.previous;
    // With the folder releases/1.3.0, a version_from of 1.2.0 and an executable named app, this
    // gives releases/1.2.0/app.
    if (previous.empty()) previous = opts_.folder.parent_path() / d.VersionFrom / exe.filename();
    std::error_code ec;
    // A patch that cannot be tried is a problem and not a skipped check, since the report would
    // otherwise pass it unproven.
    if (!fs::is_regular_file(previous, ec))
      return problem("delta_update", fmt::format("cannot try the patch: no previous executable at {} "
                                                 "(pass --previous <file>)", previous.string()));
    auto bspatch = updater::NewDeltaUpdater(opts_.searchPath);
    if (!bspatch) return problem("delta_update", "cannot try the patch: bspatch not found in PATH");

    // The random suffix keeps runs at the same time out of each other's folder.
    const fs::path tmp = fs::temp_directory_path(ec) /
                         fmt::format("velloran-release-verify-{:x}", std::random_device{}());
    // Removes the folder on every return below. It uses the error_code overload because an
    // exception must not leave a destructor.
    struct Cleanup {
      fs::path dir;
      ~Cleanup() {
        std::error_code e;
        fs::remove_all(dir, e);
      }
    } cleanup{tmp};
    const fs::path rebuilt = tmp / exe.filename();
    if (auto r = bspatch->ApplyPatch(previous, rebuilt, patch); !r)
      return problem("delta_update", fmt::format("the patch does not apply to {}: {}", previous.string(), r.error()));
    auto rebuiltSum = digest("delta_update", rebuilt);
    auto exeSum = digest("delta_update", exe);
    if (!rebuiltSum || !exeSum) return;
    // Compared with the executable itself and not with the feed's checksum, so a wrong checksum in
    // the feed is not blamed on the patch.
    if (*rebuiltSum != *exeSum)
      return problem("delta_update", fmt::format("the patch turns {} into a file with SHA-256 {}, not into {} ({})",
                                                 previous.string(), *rebuiltSum, exe.filename().string(), *exeSum));
    // Same bytes as the full file, so its checksum and signature hold too.
    report_.checked.push_back(fmt::format("patch turns {} into {}", previous.string(), exe.filename().string()));
  }

  const VerifyOptions& opts_;
  VerifyReport& report_;
  updater::VersionInfo info_;
};

}  // namespace

VerifyReport verifyRelease(const VerifyOptions& opts) {
  VerifyReport report;
  Checker(opts, report).run();
  return report;
}

}  // namespace vl::release
