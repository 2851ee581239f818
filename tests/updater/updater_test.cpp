// The version feed, full and delta downloads, verification and signatures,
// against the local test HTTP server with the real bsdiff and bspatch.

#include <openssl/evp.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/child.hpp"
#include "platform/platform.hpp"
#include "updater/delta.hpp"
#include "updater/signature.hpp"
#include <nlohmann/json.hpp>
#include "updater_fixture.hpp"

namespace vl::updater::testing {
namespace {

using test::patternBody;
using test::readFile;
using test::writeFile;

// ---- Version feed ----

std::string padded(std::string text, std::size_t size) {
  // Blanks after the closing brace are white space to JSON, so padding changes the body's length
  // and not its meaning. That lets a feed sit exactly at the size limit or one byte past it. A
  // size below the text's own length would cut the text instead.
  text.resize(size, ' ');
  return text;
}

// One updater reads every body in turn: each round replaces what the server gives at the same path
// and asks again, so no case may depend on what an earlier one left. The checks run inside
// lambdas, where a failed ASSERT leaves only the lambda, and the remaining cases still run.
TEST_F(UpdaterTest, FeedReadingRules) {
  struct Case {
    const char* name;
    std::string body;
    std::function<void(const Result<std::optional<VersionInfo>>&)> check;
  };
  // Shared by the bodies that are refused while being decoded. Only the prefix is compared, so the
  // detail after it can change without breaking these cases.
  auto decodeError = [](const Result<std::optional<VersionInfo>>& r) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(startsWith(r.error().message(), "failed to decode version info: "));
  };
  const Case cases[] = {
      {"same version", R"({"version":"1.0.0"})",
       [](auto& r) {
         ASSERT_TRUE(r) << r.error().message();
         // Two levels are told apart here: the outer result says the check worked, the empty
         // optional inside says there is nothing to install. "Up to date" is therefore never
         // reported as an error.
         EXPECT_FALSE(*r);
       }},
      {"lower version is still an update",
       R"({"version":"0.9.0","download_url":"http://x/l","force_update":true,
           "updated_at":"2026-03-01T10:00:00+02:00","build_time":"b","unknown":[1,2]})",
       [](auto& r) {
         ASSERT_TRUE(r && *r) << (r ? "no update" : r.error().message());
         const VersionInfo& v = **r;
         EXPECT_EQ(v.Version, "0.9.0");
         EXPECT_EQ(v.DownloadURL, "http://x/l");
         EXPECT_TRUE(v.ForceUpdate);
         // The offset has to survive the round trip. A time turned into UTC on the way would print
         // as 08:00:00Z here and fail.
         EXPECT_EQ(json::formatRFC3339(v.UpdatedAt), "2026-03-01T10:00:00+02:00");
         EXPECT_FALSE(v.DeltaUpdate);
       }},
      {"keys in capitals",
       R"({"VERSION":"2.0.0","DOWNLOAD_URL":"http://x/l","Release_Notes":"n",
           "DELTA_UPDATE":{"PATCH_SIZE":30,"Full_Size":200}})",
       [](auto& r) {
         ASSERT_TRUE(r && *r);
         EXPECT_EQ((*r)->Version, "2.0.0");
         EXPECT_EQ((*r)->DownloadURL, "http://x/l");
         EXPECT_EQ((*r)->ReleaseNotes, "n");
         ASSERT_TRUE((*r)->DeltaUpdate);
         EXPECT_EQ((*r)->DeltaUpdate->PatchSize, 30);
         EXPECT_EQ((*r)->DeltaUpdate->FullSize, 200);
       }},
      {"nulls count as missing, only the first value is read",
       R"({"version":"2.0.0","updated_at":null,"delta_update":null} trailing {not json)",
       [](auto& r) {
         ASSERT_TRUE(r && *r) << (r ? "no update" : r.error().message());
         // A missing time is told by its own flag, which a null sets just as an absent key would.
         EXPECT_TRUE((*r)->UpdatedAt.zero);
         EXPECT_FALSE((*r)->DeltaUpdate);
       }},
      {"no version", R"({"download_url":"http://x/l"})",
       [](auto& r) {
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().message(), "failed to decode version info: no version");
       }},
      {"empty version", R"({"version":"","download_url":"http://x/l"})",
       [](auto& r) {
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().message(), "failed to decode version info: no version");
       }},
      {"not JSON", "<html>maintenance</html>", decodeError},
      {"bare date", R"({"version":"2.0.0","updated_at":"2026-03-01"})", decodeError},
      {"fractional size", R"({"version":"2.0.0","delta_update":{"patch_size":1.5}})", decodeError},
      {"exponent size", R"({"version":"2.0.0","delta_update":{"full_size":1e3}})", decodeError},
      {"wrong type", R"({"version":"2.0.0","force_update":"yes"})", decodeError},
      {"empty body", "", decodeError},
      // The feed is read up to 1 MiB and no further.
      {"1 MiB", padded(R"({"version":"2.0.0"})", 1 << 20),
       [](auto& r) { ASSERT_TRUE(r && *r) << (r ? "no update" : r.error().message()); }},
      {"one byte more", padded(R"({"version":"2.0.0"})", (1 << 20) + 1),
       [](auto& r) {
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().message(), "version info too large");
       }},
  };
  auto u = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.addBody("/version.json", c.body);
    c.check(u->CheckUpdate());
  }
}

TEST_F(UpdaterTest, FeedTransportAndStatusErrors) {
  // The body is valid JSON without a version, so reading it before looking at the status would
  // give the "no version" error instead. The expected message shows that the status is judged
  // first.
  srv.addBody("/version.json", "{}", {.status = 404});
  auto r = make()->CheckUpdate();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "version check failed: HTTP 404");

  // A port with no listener makes the connection itself fail, which is reported with another
  // prefix than an HTTP status.
  int closedPort = test::freePort();
  auto unreachable = Updater::New("1.0.0", fmt::format("http://127.0.0.1:{}/v.json", closedPort),
                                  root.path().string());
  auto e = unreachable->CheckUpdate();
  ASSERT_FALSE(e);
  EXPECT_TRUE(startsWith(e.error().message(), "failed to fetch version info: "));
}

// ---- Full download ----

TEST_F(UpdaterTest, FullDownloadVerifiesAndMakesExecutable) {
  const std::string build = standIn("1.1.0", 300000);
  serveFeed("1.1.0", build);
  auto u = make({.searchPath = ""});  // no bspatch: straight to the full download
  auto info = u->CheckUpdate();
  ASSERT_TRUE(info && *info);
  ::testing::internal::CaptureStdout();
  // The delta path reports to standard output whether it succeeds or falls back, so empty output
  // shows it was never entered. The captured text is fetched before the next ASSERT, because
  // leaving the test early would leave the capture switched on.
  auto p = u->DownloadUpdate(**info);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, newExePath());
  EXPECT_EQ(readFile(*p), build);
#ifndef _WIN32
  struct stat st{};
  ASSERT_EQ(::stat(p->c_str(), &st), 0);
  // The mask keeps the nine permission bits. The server sends only bytes, so the execute bits have
  // to be set by the updater after saving.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
#endif
}

TEST_F(UpdaterTest, FullDownloadFailures) {
  const std::string build = standIn("1.1.0", 50000, 3);
  const std::string digest = sha256Of(build);
  // In the cases below a size of 0 means the feed declared none and the length is not compared:
  // the 50000 bytes of "not an executable" pass with it and fail only when run. The cases one
  // below and one above the real size use this value to hit each side of the check.
  const std::int64_t size = static_cast<std::int64_t>(build.size());
  const std::string notRunnable = patternBody(50000, 3);
  struct Case {
    const char* name;
    std::string served;
    std::string checksum;
    std::int64_t size;
    test::Behavior behavior;
    std::string error;  // empty: a mismatch of some kind
  };
  const Case cases[] = {
      {"wrong checksum", build, std::string(64, 'a'), 0, {},
       fmt::format("SHA256 mismatch: expected {}, got {}", std::string(64, 'a'), digest)},
      {"checksum in capitals", build, [&] {
         // The digest is compared letter for letter, so the right checksum in capitals is still a
         // mismatch. The cast to unsigned char is needed because toupper is undefined for negative
         // values other than EOF.
         std::string s = digest;
         for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return s;
       }(), 0, {}, ""},
      {"no checksum", build, "", 0, {}, fmt::format("SHA256 mismatch: expected , got {}", digest)},
      {"404", build, digest, 0, {.status = 404}, "download failed: HTTP 404"},
      // The download stops at the declared size, whatever the server sends.
      {"larger than declared", build, digest, size - 1, {},
       fmt::format("failed to save update: larger than the declared {} bytes", size - 1)},
      {"size differs from the declared one", build, digest, size + 1, {},
       fmt::format("size mismatch: expected {} bytes", size + 1)},
      // Verified bytes that cannot run here fail before anything is moved.
      {"not an executable", notRunnable, sha256Of(notRunnable), 0, {},
       "the new launcher does not run: "},
      {"a build of another version", standIn("1.2.0"), sha256Of(standIn("1.2.0")), 0, {},
       "the new launcher does not run: \"version\" ended with status 0 and printed "
       "\"Velloran Launcher v1.2.0\", not \"Velloran Launcher v1.1.0\""},
  };
  auto u = make({.searchPath = ""});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    srv.addBody("/launcher", c.served, c.behavior);
    // The version info is built by hand instead of read from a feed, so each case can combine a
    // checksum, a size and a body that do not belong together.
    VersionInfo info{.Version = "1.1.0", .DownloadURL = srv.url("/launcher"), .Checksum = c.checksum,
                     .Size = c.size};
    auto p = u->DownloadUpdate(info);
    ASSERT_FALSE(p);
    // An empty expected text stands for the capitals case, where only the mismatch prefix is
    // compared. The others are prefixes too, since what follows "does not run: " can depend on the
    // system.
    if (c.error.empty()) EXPECT_TRUE(startsWith(p.error().message(), "SHA256 mismatch: expected "));
    else EXPECT_TRUE(startsWith(p.error().message(), c.error));
    // Nothing is left for the apply step, or on the disk.
    EXPECT_TRUE(fs::is_empty(root / "temp" / "update"));
    // The cases that must be logged are picked by the start of their names, so renaming one
    // silently drops this check for it. LogCapture is made anew each round, which is why the
    // expected count is 1.
    if (std::string_view(c.name).starts_with("not an") || std::string_view(c.name).starts_with("a build"))
      EXPECT_EQ(log.countContaining("[Updater] Update to 1.1.0 refused: the new launcher does not run: "), 1);
  }
}

// A build is not held to the feed's limit for the whole exchange: a slow
// link that keeps sending finishes (8 MB at 3 MB/s against a limit of 1 s,
// as 8 MB at 200 KB/s against 30 s), and only one that stops sending ends,
// once no data has come for the stall limit.
TEST_F(UpdaterTest, ABuildDownloadEndsOnAStallNotOnADeadline) {
  // At 3 MiB per second these 8 MiB take about 2.7 s, well past both 1 s limits set below. A
  // deadline on the whole transfer would therefore fail the steady case, while the stall limit
  // never runs out because data keeps coming.
  const std::string build = standIn("1.1.0", 8 << 20);
  struct Case {
    const char* name;
    test::Behavior behavior;
    std::string error;
  };
  const Case cases[] = {
      {"slow but steady", {.bytesPerSecond = 3 << 20}, ""},
      {"stalls in the body", {.stallAfter = 1 << 20}, "failed to save update: transfer stalled: no data for 1s"},
      {"never answers", {.hangBeforeHeaders = true}, "failed to download update: transfer stalled: no data for 1s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.addBody("/launcher", build, c.behavior);
    auto u = make({.httpTimeout = 1s, .downloadStallTimeout = 1s, .searchPath = ""});
    VersionInfo info{.Version = "1.1.0", .DownloadURL = srv.url("/launcher"), .Checksum = sha256Of(build),
                     .Size = static_cast<std::int64_t>(build.size())};
    auto p = u->DownloadUpdate(info);
    // Fired once the download has returned, and before the assertions, because a failed ASSERT
    // leaves the test and would skip it.
    c.behavior.release.fire();
    if (c.error.empty()) {
      ASSERT_TRUE(p) << p.error().message();
      EXPECT_EQ(readFile(*p), build);
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message(), c.error);
      // The steady case before these left a good build at this path. Its absence now shows that a
      // failed download also leaves no earlier build behind that the apply step could pick up.
      EXPECT_FALSE(fs::exists(newExePath()));
    }
  }
}

TEST_F(UpdaterTest, TempFolderThatCannotBeMade) {
  // A plain file with the folder's name makes creating the folder fail whatever rights the test
  // runs with.
  writeFile(root / "temp", "a file where the folder belongs");
  serveFeed("1.1.0", standIn("1.1.0"));
  VersionInfo info{.Version = "1.1.0", .DownloadURL = srv.url("/launcher"), .Checksum = sha256Of(standIn("1.1.0"))};
  auto p = make({.searchPath = ""})->DownloadUpdate(info);
  ASSERT_FALSE(p);
  EXPECT_TRUE(startsWith(p.error().message(), "failed to create temp dir: "));
  // The folder is made before anything is fetched, so a root that cannot take the update costs no
  // download.
  EXPECT_EQ(srv.requestCount("/launcher"), 0);
}

// ---- Delta path ----

class DeltaTest : public UpdaterTest {
 protected:
  // Builds the pair every delta test works on and a real patch between them, then serves the
  // patch. A skip or a failed ASSERT here keeps the test's body from running, so the tests may
  // rely on `patch` being a working patch.
  void SetUp() override {
    if (!platform::lookPath("bsdiff") || !platform::lookPath("bspatch"))
      GTEST_SKIP() << "bsdiff/bspatch not installed (scripts/setup.sh installs them)";
    // Both builds use the same size and seed, so they differ in the version and in the two edits
    // below: five bytes replaced in place, and a tail that makes the new file longer. The patch
    // must carry a change as well as growth.
    oldBuild = standIn("1.0.0", 200000, 11);
    newBuild = standIn("1.1.0", 200000, 11);
    newBuild.replace(1000, 5, "NEWER");
    newBuild += "appended section";
    // These exact bytes must stay at exe(), since a patch fits only the file it was made from, and
    // the updater applies it to the executable.
    writeFile(exe(), oldBuild);
    writeFile(root / "new.bin", newBuild);
    auto r = platform::runCapture(
        "bsdiff", {exe().string(), (root / "new.bin").string(), (root / "made.patch").string()}, {},
        {});
    ASSERT_TRUE(r && r->exitCode == 0) << (r ? r->output : r.error().message());
    patch = readFile(root / "made.patch");
    srv.addBody("/launcher.patch", patch);
  }

  // The feed with a delta; the patch's declared size is its own unless said.
  VersionInfo withDelta(std::string patchSha = "", std::int64_t patchSize = -1) {
    // The feed is served and read without a delta, by a separate updater with default time limits,
    // and the delta is filled in by hand afterwards. This way a test can give a false checksum or
    // size, and a short limit on its own updater does not touch the feed request.
    serveFeed("1.1.0", newBuild);
    auto info = make({.searchPath = ""})->CheckUpdate();
    EXPECT_TRUE(info && *info);
    VersionInfo v = **info;
    v.DeltaUpdate = DeltaUpdateInfo{.VersionFrom = "1.0.0", .VersionTo = "1.1.0",
                                    .PatchURL = srv.url("/launcher.patch"),
                                    .PatchSize = patchSize < 0 ? static_cast<std::int64_t>(patch.size()) : patchSize,
                                    .PatchSHA256 = patchSha.empty() ? sha256Of(patch) : patchSha,
                                    .FullSize = static_cast<std::int64_t>(newBuild.size())};
    return v;
  }

  std::string appliedLine() const {
    // The savings depend on these two sizes alone, so the other fields stay at their defaults.
    DeltaUpdateInfo d{.PatchSize = static_cast<std::int64_t>(patch.size()),
                      .FullSize = static_cast<std::int64_t>(newBuild.size())};
    return fmt::format("[Updater] Delta update applied, saved {:.1f}% bandwidth\n", d.CalculateSavings());
  }

  // Gives back what was printed, and the download's result through `out`. Arguments such as
  // withDelta() are evaluated before the call, so the capture covers DownloadUpdate and nothing
  // that prepared it.
  std::string download(Updater& u, const VersionInfo& v, Result<fs::path>& out) {
    ::testing::internal::CaptureStdout();
    out = u.DownloadUpdate(v);
    return ::testing::internal::GetCapturedStdout();
  }

  std::string oldBuild, newBuild, patch;
};

// The patch is a build download too: a slow one that keeps coming is
// applied, whatever the feed's limit.
TEST_F(DeltaTest, ASlowPatchIsApplied) {
  // A rate of twice the patch's size per second makes the transfer last about half a second, five
  // times the 100 ms limit. It comes in about sixteen pieces: a patch of 3200 bytes would go at
  // 6400 bytes per second in blocks of 200. The lower bound of 1 avoids a block size of zero for a
  // patch under 16 bytes.
  srv.addBody("/launcher.patch", patch,
              {.bytesPerSecond = patch.size() * 2, .blockSize = std::max<std::size_t>(patch.size() / 16, 1)});
  auto u = make({.httpTimeout = 100ms});
  // Without a delta updater the full download would give the same file and the comparison below
  // would still pass, so its presence is checked first.
  ASSERT_TRUE(u->hasDeltaUpdater());
  Result<fs::path> p;
  const std::string out = download(*u, withDelta(), p);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(readFile(*p), newBuild);
  EXPECT_EQ(out, appliedLine());
}

TEST_F(DeltaTest, RealPatchRebuildsTheNewBuild) {
  test::LogCapture log;
  auto u = make();
  ASSERT_TRUE(u->hasDeltaUpdater());
  Result<fs::path> p;
  std::string out = download(*u, withDelta(), p);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(out, appliedLine());
  EXPECT_EQ(readFile(*p), newBuild);
  // The rebuilt file equals the full one, so only the request count proves that the bytes came
  // from the patch.
  EXPECT_EQ(srv.requestCount("/launcher"), 0);
  EXPECT_FALSE(fs::exists(root / "temp" / "update" / "launcher.patch"));
  EXPECT_EQ(log.count(fmt::format("[DeltaUpdater] Patch applied: {} + {} -> {}", exe().string(),
                                  (root / "temp" / "update" / "launcher.patch").string(),
                                  newExePath().string())),
            1);
}

// bspatch ships beside the launcher, a folder Windows does not search.
TEST_F(DeltaTest, BspatchBesideTheExecutableIsUsed) {
  // The search path given to the updater is empty, so this link beside the executable is the one
  // place where bspatch can be found.
  fs::create_symlink(*platform::lookPath("bspatch"), exe().parent_path() / "bspatch");
  auto u = make({.searchPath = ""});
  ASSERT_TRUE(u->hasDeltaUpdater());
  Result<fs::path> p;
  EXPECT_EQ(download(*u, withDelta(), p), appliedLine());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(readFile(*p), newBuild);
  EXPECT_EQ(srv.requestCount("/launcher"), 0);
}

TEST_F(DeltaTest, FailedDeltaFallsBackToFullDownload) {
  test::TempDir bin;
  // Stands in for a bspatch that rejects its input. It prints its third argument, which is the
  // patch file, and the cause expected below contains that path, so the order of the arguments is
  // checked along with the reporting of output and exit status.
  writeFile(bin / "bspatch", "#!/bin/sh\necho \"corrupt patch: $3\"\nexit 1\n");
  fs::permissions(bin / "bspatch", fs::perms::owner_all);
  struct Case {
    const char* name;
    std::function<void()> setup;
    // No value leaves the updater to its usual search, which finds the real bspatch; a value takes
    // the place of that search.
    std::optional<std::string> searchPath;
    std::string patchSha;
    std::string cause;
    // Handed on to withDelta, where a negative number means the patch's real size.
    std::int64_t patchSize = -1;
  };
  const std::string patchFile = (root / "temp" / "update" / "launcher.patch").string();
  const Case cases[] = {
      {"patch answers 404", [&] { srv.setBehavior("/launcher.patch", {.status = 404}); },
       std::nullopt, "", "patch download failed: HTTP 404"},
      {"patch checksum differs", [&] { srv.addBody("/launcher.patch", patch); }, std::nullopt,
       std::string(64, '0'),
       fmt::format("SHA256 mismatch: expected {}, got {}", std::string(64, '0'), sha256Of(patch))},
      {"bspatch fails", [&] { srv.addBody("/launcher.patch", patch); }, bin.path().string(), "",
       fmt::format("failed to apply patch: bspatch failed: exit status 1\nOutput: corrupt patch: {}\n",
                   patchFile)},
      {"patch larger than declared", [&] { srv.addBody("/launcher.patch", patch); }, std::nullopt, "",
       fmt::format("failed to save patch: larger than the declared {} bytes", patch.size() - 1),
       static_cast<std::int64_t>(patch.size()) - 1},
      {"old file missing", [&] { fs::remove(exe()); }, std::nullopt, "",
       fmt::format("failed to apply patch: old file not found: {}", exe().string())},
  };
  // The order of the cases matters. The first only changes how the patch already served is
  // answered, and the next ones serve it again to undo that. The last removes the old executable,
  // which every patch needs, so a case added after it would have to write the file back.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    auto u = make({.searchPath = c.searchPath});
    ASSERT_TRUE(u->hasDeltaUpdater());
    VersionInfo v = withDelta(c.patchSha, c.patchSize);
    // The server and its counts live through all cases, so the full download is counted as a
    // difference: exactly one more, neither skipped nor repeated.
    int fullBefore = srv.requestCount("/launcher");
    Result<fs::path> p;
    std::string out = download(*u, v, p);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(out, "[Updater] Delta update failed, falling back to full download: " + c.cause + "\n");
    EXPECT_EQ(readFile(*p), newBuild);
    EXPECT_EQ(srv.requestCount("/launcher"), fullBefore + 1);
    if (c.patchSize >= 0) EXPECT_FALSE(fs::exists(patchFile));  // stopped, and not kept
  }
}

TEST_F(DeltaTest, WithoutBspatchNoDeltaIsTried) {
  test::TempDir onlyBsdiff;
  // A folder with bsdiff alone shows that the program that makes patches does not count as the one
  // that applies them.
  fs::create_symlink(*platform::lookPath("bsdiff"), onlyBsdiff / "bsdiff");
  auto u = make({.searchPath = onlyBsdiff.path().string()});
  EXPECT_FALSE(u->hasDeltaUpdater());
  Result<fs::path> p;
  // Nothing is printed because no delta was attempted, which differs from a delta that failed and
  // announced its fallback.
  EXPECT_EQ(download(*u, withDelta(), p), "");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(srv.requestCount("/launcher.patch"), 0);
  EXPECT_EQ(srv.requestCount("/launcher"), 1);
}

// A shell script stands in for bspatch.
#ifndef _WIN32
TEST(PatchPrograms, LookupAndApplyPatchChecks) {
  test::TempDir onlyBspatch;
  writeFile(onlyBspatch / "bspatch", "#!/bin/sh\nexit 0\n");
  fs::permissions(onlyBspatch / "bspatch", fs::perms::owner_all);
  auto found = CheckBsdiffAvailable(onlyBspatch.path().string());
  ASSERT_TRUE(found) << found.error().message();
  // Applying needs only bspatch, so a missing bsdiff is no error and just leaves its path empty.
  EXPECT_EQ(found->bsdiffPath, "");
  EXPECT_EQ(found->bspatchPath, (onlyBspatch / "bspatch").string());

  test::TempDir empty;
  auto none = CheckBsdiffAvailable(empty.path().string());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "bspatch not found in PATH");
  EXPECT_FALSE(NewDeltaUpdater(empty.path().string()));

  writeFile(empty / "old", "old");
  DeltaUpdater d(*found);
  struct Case {
    std::string bspatch, oldFile, patchFile, error;
  };
  const std::string missing = (empty / "missing").string();
  const std::string old = (empty / "old").string();
  // Each case breaks one thing and keeps the rest valid, so its message can come only from that
  // check. The old file doubles as the patch because these checks ask whether a file exists, not
  // what it holds. The script exits with 0, so it could not cause any of these errors.
  const Case cases[] = {
      {"", old, old, "bspatch path not configured"},
      {found->bspatchPath, missing, old, "old file not found: " + missing},
      {found->bspatchPath, old, missing, "patch file not found: " + missing},
  };
  for (const auto& c : cases) {
    d.bspatchPath = c.bspatch;
    auto r = d.ApplyPatch(c.oldFile, empty / "out" / "new", c.patchFile);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}
#endif

TEST(Savings, PercentOfTheFullSize) {
  struct Case {
    std::int64_t full, patch;
    std::string shown;
  };
  // The value is the share of the full size that is not sent: for 200 and 30 it is 170 / 200, or
  // 85.0. A full size of 0 gives 0.0 instead of a division by zero. In the extreme pairs the
  // difference is about twice the full size, hence 200.0, and it does not fit in a signed 64-bit
  // integer.
  const Case cases[] = {{0, 30, "0.0"}, {200, 30, "85.0"}, {3, 1, "66.7"}, {100, 100, "0.0"},
                        // Feed values whose difference overflows 64 bits.
                        {INT64_MIN, INT64_MAX, "200.0"}, {INT64_MAX, INT64_MIN, "200.0"}};
  for (const auto& c : cases) {
    DeltaUpdateInfo d{.PatchSize = c.patch, .FullSize = c.full};
    EXPECT_EQ(fmt::format("{:.1f}", d.CalculateSavings()), c.shown) << c.full << " " << c.patch;
  }
}

// ---- Signatures ----

struct KeyPair {
  std::string publicB64;
  // Owns the key and frees it through OpenSSL. It also makes the pair impossible to copy, so
  // helpers take it by reference.
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key{nullptr, &EVP_PKEY_free};

  static std::string base64(const std::string& raw) {
    // EVP_EncodeBlock writes four characters for every three bytes begun, then a terminating zero,
    // which the extra byte holds. The 32 bytes of a public key need 45 bytes here and the 64 of a
    // signature need 89. The returned length leaves the zero out, so the resize below trims to 44
    // or 88 characters.
    std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(raw.data()),
                            static_cast<int>(raw.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
  }

  KeyPair() {
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    key.reset(k);
    // An Ed25519 public key is 32 raw bytes. `len` goes in as the room available and comes back as
    // the length written.
    std::string raw(32, '\0');
    std::size_t len = raw.size();
    EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(raw.data()), &len);
    publicB64 = base64(raw);
  }

  std::string sign(const std::string& data) const {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The digest stays null because Ed25519 does its own hashing and OpenSSL refuses a separate
    // one. For the same reason the whole message is signed in a single call, with no updates in
    // between.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return base64(sig);
  }
};

// The feed signed as the release tool signs it: every key but "signature".
std::string signedFeed(const KeyPair& keys, const std::string& feed) {
  auto doc = json::parse(feed);
  EXPECT_TRUE(doc);
  // The text to sign is taken from the parsed document before the signature is put in, since a
  // signature cannot cover itself. It comes from the updater's own signedFeedText, so signing and
  // checking agree on the form.
  auto message = signedFeedText(*doc);
  EXPECT_TRUE(message);
  nlohmann::ordered_json j = *doc;
  j["signature"] = keys.sign(*message);
  return j.dump();
}

class SignedFeedTest : public UpdaterTest {
 protected:
  std::string feed(const std::string& version = "1.1.0", const std::string& platform = kPlatform) {
    // Holds every key the edits below change, with a checksum and size that match
    // standIn(version), so the build can really be downloaded. The patch address, size and digest
    // are placeholders: these tests give an empty search path, so no patch is fetched. Doubled
    // braces are how fmt writes a literal one.
    return fmt::format(
        R"({{"version":"{}","platform":"{}","build_time":"b","download_url":"{}","checksum":"{}",)"
        R"("size":{},"release_notes":"Faster","force_update":false,"updated_at":"2026-03-01T10:00:00Z",)"
        R"("delta_update":{{"version_from":"1.0.0","version_to":"{}","patch_url":"{}","patch_size":30,)"
        R"("patch_sha256":"{}","full_size":{}}}}})",
        version, platform, srv.url("/launcher"), sha256Of(standIn(version)), standIn(version).size(),
        version, srv.url("/p"), std::string(64, 'c'), standIn(version).size());
  }
  Result<std::optional<VersionInfo>> check(const std::string& body, const std::string& key) {
    srv.addBody("/version.json", body);
    // The key is an option fixed when the updater is made, so each call makes a new one.
    return make({.updatePublicKey = key, .searchPath = ""})->CheckUpdate();
  }
  const KeyPair keys;
};

TEST_F(SignedFeedTest, EveryKeyIsCovered) {
  const std::string good = signedFeed(keys, feed());
  auto ok = check(good, keys.publicB64);
  ASSERT_TRUE(ok && *ok) << (ok ? "no update" : ok.error().message());
  EXPECT_EQ((*ok)->Version, "1.1.0");
  // Key order and white space are the feed writer's choice.
  auto reordered = nlohmann::json::parse(good);  // keys sorted the other way round
  // The reparsed feed has its keys sorted and is indented by four, so its bytes differ from those
  // served before. It passes because the signature is checked against text derived from the parsed
  // document, not against the body as received.
  EXPECT_TRUE(check(reordered.dump(4), keys.publicB64));

  using Edit = std::function<void(nlohmann::ordered_json&)>;
  // Each edit touches one thing and leaves the feed readable, so only the signature can refuse it.
  // The platform edit expects the signature's message too, which shows that the signature is
  // checked before the platform. Added keys count as well, because the decoder matches names in
  // any case and would otherwise take "VERSION" from an unsigned addition.
  const std::pair<const char*, Edit> edits[] = {
      {"version", [](auto& j) { j["version"] = "1.1.1"; }},
      {"platform", [](auto& j) { j["platform"] = "linux-arm64"; }},
      {"build_time", [](auto& j) { j["build_time"] = "c"; }},
      {"download_url", [](auto& j) { j["download_url"] = "http://elsewhere.example/l"; }},
      {"checksum", [](auto& j) { j["checksum"] = std::string(64, 'a'); }},
      {"size", [](auto& j) { j["size"] = 1 << 30; }},
      {"release_notes", [](auto& j) { j["release_notes"] = "Download the fix from http://elsewhere.example/"; }},
      {"force_update", [](auto& j) { j["force_update"] = true; }},
      {"updated_at", [](auto& j) { j["updated_at"] = "2027-03-01T10:00:00Z"; }},
      {"delta_update.patch_url", [](auto& j) { j["delta_update"]["patch_url"] = "http://elsewhere.example/p"; }},
      {"delta_update.patch_size", [](auto& j) { j["delta_update"]["patch_size"] = 31; }},
      {"delta_update.patch_sha256", [](auto& j) { j["delta_update"]["patch_sha256"] = std::string(64, 'd'); }},
      {"delta_update.full_size", [](auto& j) { j["delta_update"]["full_size"] = 1; }},
      {"delta_update.version_from", [](auto& j) { j["delta_update"]["version_from"] = "0.9.0"; }},
      {"delta_update removed", [](auto& j) { j.erase("delta_update"); }},
      {"a key added", [](auto& j) { j["mirror"] = "http://elsewhere.example/"; }},
      {"a key in capitals that the decoder would read", [](auto& j) { j["VERSION"] = "9.9.9"; }},
      {"signature removed", [](auto& j) { j.erase("signature"); }},
      {"signature of the old scheme (a string of the right length)",
       [](auto& j) { j["signature"] = std::string(88, 'A'); }},
  };
  for (const auto& [name, edit] : edits) {
    SCOPED_TRACE(name);
    // Parsed afresh for each edit, so that changes do not pile up and a refusal belongs to the one
    // edit named in the trace.
    auto j = nlohmann::ordered_json::parse(good);
    edit(j);
    auto r = check(j.dump(), keys.publicB64);
    ASSERT_FALSE(r) << "accepted";
    EXPECT_EQ(r.error().message(), "update feed signature verification failed");
  }
  // Another key, or a key that is not one, refuses the genuine feed.
  auto other = check(good, KeyPair().publicB64);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "update feed signature verification failed");
  EXPECT_FALSE(check(good, "c2hvcnQ="));
  // Without a key the signature is not consulted.
  auto j = nlohmann::ordered_json::parse(good);
  j["signature"] = "forged";
  auto unsignedOk = check(j.dump(), "");
  EXPECT_TRUE(unsignedOk && *unsignedOk);
}

TEST_F(SignedFeedTest, BoundToItsPlatform) {
  // Picks a platform this build is not: Linux when running as windows-x64, Windows everywhere
  // else. The feed is then signed properly, so the platform alone is the reason for refusal.
  const std::string other = std::string(kPlatform) == "windows-x64" ? "linux-x64" : "windows-x64";
  auto r = check(signedFeed(keys, feed("1.1.0", other)), keys.publicB64);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "this update is for " + other);
  // Unsigned feeds too, when they name one.
  r = check(feed("1.1.0", other), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "this update is for " + other);
  // A signed feed must name one; an unsigned one without it is taken as
  // before.
  auto j = nlohmann::ordered_json::parse(feed());
  // The same document without a platform is used twice below: signed, where the missing name is an
  // error, and unsigned, where it is accepted.
  j.erase("platform");
  r = check(signedFeed(keys, j.dump()), keys.publicB64);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "this update is for no named platform");
  r = check(j.dump(), "");
  EXPECT_TRUE(r && *r);
}

TEST_F(SignedFeedTest, NoWayBackWithAKey) {
  auto withKey = make({.updatePublicKey = keys.publicB64, .searchPath = ""});
  // The older build is really served and its feed really signed, so neither a failed download nor
  // a bad signature can explain the refusal. Only the order of the versions is left.
  srv.addBody("/launcher", standIn("0.9.0"));
  srv.addBody("/version.json", signedFeed(keys, feed("0.9.0")));
  // Still offered by the check (any other version is an update)...
  auto older = withKey->CheckUpdate();
  ASSERT_TRUE(older && *older) << (older ? "no update" : older.error().message());
  // ...but never installed.
  auto refused = withKey->CheckInstallable(**older);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "refusing to go back from 1.0.0 to 0.9.0");
  // DownloadUpdate makes the same check itself, so a caller that skips CheckInstallable is refused
  // as well. The request count below shows it happens before any byte is fetched.
  auto p = withKey->DownloadUpdate(**older);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "refusing to go back from 1.0.0 to 0.9.0");
  EXPECT_EQ(srv.requestCount("/launcher"), 0);
  // Without a key versions are not ordered.
  EXPECT_TRUE(make({.searchPath = ""})->CheckInstallable(**older));
  // Newer ones pass, and download as usual.
  srv.addBody("/launcher", standIn("1.1.0"));
  srv.addBody("/version.json", signedFeed(keys, feed("1.1.0")));
  auto newer = withKey->CheckUpdate();
  ASSERT_TRUE(newer && *newer);
  auto q = withKey->DownloadUpdate(**newer);
  ASSERT_TRUE(q) << q.error().message();
}

TEST(CompareVersions, DottedNumbersAndPreReleases) {
  // Parts are compared as numbers, so 1.10.0 comes after 1.2.0 and rc.10 after rc.2, where
  // comparing text would turn both round. A pre-release comes before its release, a numeric
  // pre-release part before a word, and a longer version after the shorter one it extends. A
  // leading "v" is ignored.
  const std::pair<const char*, const char*> ascending[] = {
      {"0.9.0", "1.0.0"},        {"1.0.0", "1.0.1"},           {"1.2.0", "1.10.0"},
      {"1.0.0", "1.0.0.1"},      {"1.0.0-rc.1", "1.0.0"},      {"1.0.0-alpha", "1.0.0-beta"},
      {"1.0.0-rc.2", "1.0.0-rc.10"}, {"1.0.0-rc", "1.0.0-rc.1"}, {"1.0.0-1", "1.0.0-alpha"},
      {"1.0.0-next", "1.0.0.1"}, {"v1.0.0", "1.0.1"},
  };
  for (const auto& [lo, hi] : ascending) {
    // Only the sign of the result is promised. Each pair is compared both ways, which catches an
    // answer that ignores the order of its arguments.
    EXPECT_LT(compareVersions(lo, hi), 0) << lo << " < " << hi;
    EXPECT_GT(compareVersions(hi, lo), 0) << hi << " > " << lo;
  }
  // Missing parts count as zero, leading zeros do not matter, and whatever follows a plus sign is
  // left out of the comparison.
  for (const auto& [a, b] : {std::pair{"1.0", "1.0.0"}, {"01.2", "1.2"}, {"1.0.0+abc", "1.0.0"}})
    EXPECT_EQ(compareVersions(a, b), 0) << a << " = " << b;
}

// The update script leaves the version it rolled back (lines ended as its
// shell or cmd ends them); a launcher started afterwards says why and does
// not offer that version again.
TEST_F(UpdaterTest, RolledBackVersionIsNotOfferedAgain) {
  for (const std::string eol : {"\n", "\r\n"}) {
    SCOPED_TRACE(eol.size() == 1 ? "LF" : "CRLF");
    // The note is one line for the version and one for the reason. It must be on disk before the
    // updater is made, because it is read at construction and not at each check.
    writeFile(rolledBackFile(root.path()), "1.1.0" + eol + "the new launcher did not answer at http://x within 30 s" + eol);
    // Has to exist before the updater, which logs the rollback while it is being made.
    test::LogCapture log;
    auto u = make();
    EXPECT_EQ(log.count("[Updater] The update to 1.1.0 was rolled back: the new launcher did not answer at "
                        "http://x within 30 s; it is not offered again"),
              1);
    ASSERT_TRUE(u->rollbackNote());
    EXPECT_EQ(u->rollbackNote()->version, "1.1.0");
    EXPECT_EQ(u->rollbackNote()->reason, "the new launcher did not answer at http://x within 30 s");
    serveFeed("1.1.0", standIn("1.1.0"));
    // Withholding the version looks the same as being up to date: a successful check without an
    // update. The next feed shows that only the version noted is held back.
    auto same = u->CheckUpdate();
    ASSERT_TRUE(same);
    EXPECT_FALSE(*same);
    serveFeed("1.2.0", standIn("1.2.0"));
    auto newer = u->CheckUpdate();
    ASSERT_TRUE(newer && *newer);
  }
}

// A build that could not be moved in (a scanner held the file) was not at
// fault: the note says so, and the version is offered again.
TEST_F(UpdaterTest, AVersionNotMovedInIsOfferedAgain) {
  for (const std::string eol : {"\n", "\r\n"}) {
    SCOPED_TRACE(eol.size() == 1 ? "LF" : "CRLF");
    // The third line, "again", is what sets this note apart from a rollback: it turns on
    // offerAgain, and CheckUpdate then no longer holds the version back.
    writeFile(rolledBackFile(root.path()), "1.1.0" + eol + "the new launcher could not be put in place" + eol +
                                               "again" + eol);
    test::LogCapture log;
    auto u = make();
    EXPECT_EQ(log.count("[Updater] The update to 1.1.0 was not installed: the new launcher could not be put in place"), 1);
    ASSERT_TRUE(u->rollbackNote());
    EXPECT_TRUE(u->rollbackNote()->offerAgain);
    serveFeed("1.1.0", standIn("1.1.0"));
    auto same = u->CheckUpdate();
    ASSERT_TRUE(same && *same);
  }
  // Nothing to go by: no note.
  for (const char* text : {"", "\n", "  \r\nwhy\n"}) EXPECT_FALSE(parseRollbackNote(text)) << text;
}

TEST(Base64, StrictDecoding) {
  EXPECT_EQ(decodeBase64("aGk="), "hi");
  EXPECT_EQ(decodeBase64("aGkh"), "hi!");
  EXPECT_EQ(decodeBase64("aA=="), "h");
  // Padding may stand only at the very end, and the length must be a multiple of four. The inputs
  // with a blank or a line break are four characters long, so the length would let them through
  // and the characters themselves must be refused. Empty input is a failure, not an empty result.
  for (const char* bad : {"", "aGk", "aGk=aGk=", "a=Gk", "aG k", "aGk\n"})
    EXPECT_FALSE(decodeBase64(bad)) << bad;
}

// ---- One update at a time ----

TEST_F(UpdaterTest, OneLeaseAtATime) {
  auto u = make();
  auto first = u->TryBeginUpdate();
  ASSERT_TRUE(first);
  // While the first lease lives, a second attempt comes back empty at once instead of waiting.
  EXPECT_FALSE(u->TryBeginUpdate());
  { auto moved = std::move(*first); }
  // The lease has been moved into a variable that ended with its block, so this destroys only the
  // emptied original. Once both are gone a new lease can be had, which means moving neither loses
  // the release nor leaves the updater locked.
  first.reset();
  EXPECT_TRUE(u->TryBeginUpdate());
}

}  // namespace
}  // namespace vl::updater::testing
