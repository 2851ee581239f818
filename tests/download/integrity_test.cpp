// What the download path leaves behind when things go wrong: a crash
// between transfer and record, hostile manifest targets, stalled or lying
// mirrors, deleted files, archives too large for the disk, dependencies
// that cannot be met, and stale temporary files.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/context.hpp"
#include "common/sha256.hpp"
#include "common/thread.hpp"
#include "download/install.hpp"
#include "download/manager.hpp"
#include "download/pipeline.hpp"
#include "support/support.hpp"
#include "support/test_http_server.hpp"
#include "support/zip_writer.hpp"

namespace vl::download {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Behavior;
using test::LogCapture;
using test::TempDir;
using test::TestHttpServer;
namespace fs = std::filesystem;

constexpr auto kLimit = 30s;  // generous bound of every wait

// Hashes the exact bytes a test serves, so a declared digest differs from the served body only
// where a case makes it differ on purpose.
std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finishHex();
}

// Shrinks the waits to milliseconds so that failing attempts and unmet dependencies end quickly.
// Tests that need another stall limit, segment size or dependency timeout take this value and
// override single fields before they pass it to makeManager.
Options fastOptions() {
  Options o;
  o.progressInterval = 5ms;
  o.dependencyTimeout = 10ms;
  o.retryPauses = {1ms, 2ms};
  return o;
}

json mirror(const std::string& url) { return json{{"url", url}, {"source", "s"}}; }

// An empty sha means that no digest is declared, and a size of 0 that no size is declared. Several
// tests rely on these two values to switch the matching check off.
json resource(const std::string& target, std::int64_t size, json urls, const std::string& sha = "") {
  return json{{"size", size}, {"urls", std::move(urls)}, {"sha256", sha}, {"target_path", target}};
}

// Size and digest describe the zip as it travels, not what it unpacks to, because it is the
// transferred file that gets verified.
json archiveResource(const std::string& target, const std::string& zip, const std::string& url) {
  json r = resource(target, static_cast<std::int64_t>(zip.size()), json::array({mirror(url)}),
                    sha256Hex(zip));
  r["extract"] = true;
  r["extract_format"] = "zip";
  return r;
}

// Gives 0 for a file that does not exist as well as for an empty one. The error_code overload
// keeps it from throwing, so it can be polled while another thread is still about to create the
// file.
std::uintmax_t sizeOf(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// The application root lies two levels inside a scratch directory, so that
// anything written outside it can be seen.
class Integrity : public ::testing::Test {
 protected:
  // Writes the manifest before construction because the manager loads it there. A manager that
  // cannot be made is reported as a test failure and comes back as null, so callers assert on the
  // pointer before they use it. Calling it twice in one test overwrites the manifest but leaves
  // the state file of the earlier manager in place.
  std::unique_ptr<DownloadManager> makeManager(const json& resources, Options opts = fastOptions()) {
    test::writeFile(root / "manifest.json", json{{"version", "1"}, {"resources", resources}}.dump());
    auto mgr = DownloadManager::NewDownloadManager(root / "manifest.json", root / "state.json", root,
                                                   0, std::move(opts));
    EXPECT_TRUE(mgr.has_value()) << (mgr ? "" : mgr.error().message());
    if (!mgr) return nullptr;
    return std::move(*mgr);
  }

  // The state file as the next start would read it.
  json savedState() { return json::parse(test::readFile(root / "state.json")); }

  // Must stay declared before root, which is built from it: members are initialized in the order
  // of their declaration.
  TempDir scratch;
  const fs::path root = scratch / "apps" / "launcher";
  // Each test gets a fixture of its own, so request counts and captured log lines start from zero
  // and can be compared with exact numbers.
  TestHttpServer srv;
  LogCapture logs;
};

// ---- A crash between transfer and record ----

TEST_F(Integrity, WholeFileLeftByACrashIsVerifiedNotRefetched) {
  const std::string body = test::patternBody(300000);
  srv.addBody("/f", body);
  auto mgr = makeManager(json{{"r", resource("r.bin", 300000, json::array({mirror(srv.url("/f"))}),
                                             sha256Hex(body))}});
  ASSERT_TRUE(mgr);
  // The previous run was killed after the last byte, before "completed".
  test::writeFile(root / "r.bin", body);
  // The record lags behind the file: it knows of 299000 of the 300000 bytes, which rounds down to
  // 99 percent, while the file already holds them all. Trusting the record alone would ask the
  // server for the rest.
  mgr->state().updateResource("r", DownloadState{kStatusDownloading, 99, 299000, 300000, 0, ""});

  auto r = downloadResource(*mgr, Context(), "r");
  ASSERT_TRUE(r.has_value()) << r.error().message();

  // The file's size and digest say it is whole: nothing is asked of the server.
  EXPECT_EQ(srv.requestCount("/f"), 0);
  EXPECT_TRUE(test::readFile(root / "r.bin") == body);
  // The record must look the same as after an ordinary download, with the old count of 299000
  // gone.
  EXPECT_EQ(mgr->state().getResource("r"), (DownloadState{kStatusCompleted, 100, 300000, 300000, 0, ""}));
  EXPECT_EQ(logs.count(fmt::format("[Download] r: found a verified copy at {}",
                                   (root / "r.bin").string())),
            1);
}

// A file already at the target, copied there from another machine or left
// by an earlier run: used when its size and digest match, replaced when
// only its size does, resumed when it is shorter. Without a digest to
// check it by, a file of the full size is confirmed by the server's 416.
TEST_F(Integrity, FileAlreadyAtTheTargetIsUsedReplacedOrResumed) {
  // The second argument picks a different byte pattern, so patternBody(5000, 4) below has the same
  // length as this body but another digest.
  const std::string body = test::patternBody(5000, 3);
  const std::string digest = sha256Hex(body);
  // In ranges, nullopt stands for a request without a Range header, and an empty list means that
  // no request may arrive at all. A file of 1200 bytes expects "bytes=1200-", and one of 5000
  // bytes without a digest expects "bytes=5000-", which starts past the last byte and so draws the
  // 416.
  struct Case {
    const char* name;
    std::string onDisk;
    std::string sha;
    bool offline;
    std::vector<std::optional<std::string>> ranges;  // of each request, in order
    const char* logPart;
  } cases[] = {
      {"exact copy", body, digest, false, {}, "found a verified copy at"},
      {"exact copy, mirror unreachable", body, digest, true, {}, "found a verified copy at"},
      {"same size, wrong bytes", test::patternBody(5000, 4), digest, false, {std::nullopt},
       "has the declared size but not the declared digest, downloading it again"},
      {"shorter", body.substr(0, 1200), digest, false, {"bytes=1200-"}, "resuming from 1200 bytes"},
      {"whole, no digest declared", body, "", false, {"bytes=5000-"}, "already holds all 5000 bytes"},
  };
  // Server, directory and log capture are made anew for each case, so the counts at the end belong
  // to that case alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture caseLogs;
    TestHttpServer files;
    files.addBody("/f", body);
    // Nothing listens on port 1 of the loopback.
    const std::string url = c.offline ? "http://127.0.0.1:1/f" : files.url("/f");
    TempDir dir;
    test::writeFile(dir / "manifest.json",
                    json{{"resources", {{"r", resource("m/r.bin", 5000, json::array({mirror(url)}), c.sha)}}}}
                        .dump());
    auto mgr = DownloadManager::NewDownloadManager(dir / "manifest.json", dir / "state.json",
                                                   dir.path(), 0, fastOptions());
    ASSERT_TRUE(mgr.has_value());
    // The file is planted after the manager exists and without any record of it in the state, so
    // the decision has to come from the file itself.
    test::writeFile(dir / "m/r.bin", c.onDisk);

    auto r = downloadResource(**mgr, Context(), "r");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    auto reqs = files.requests("/f");
    // Stops here on a mismatch, because the loop below indexes the expected ranges with the
    // position of the actual request.
    ASSERT_EQ(reqs.size(), c.ranges.size());
    for (std::size_t i = 0; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].header("Range"), c.ranges[i]) << i;
    EXPECT_TRUE(test::readFile(dir / "m/r.bin") == body);
    EXPECT_EQ((*mgr)->state().getResource("r"), (DownloadState{kStatusCompleted, 100, 5000, 5000, 0, ""}));
    EXPECT_EQ(caseLogs.countContaining(c.logPart), 1);
    // Ties the two observations together: the log claims a verified copy exactly in those cases
    // that send no request. The full file without a digest is therefore not called verified,
    // although it is used.
    EXPECT_EQ(caseLogs.countContaining("found a verified copy") == 1, c.ranges.empty());
  }
}

// Covers the two ways a range request can be refused for good. With 7000 bytes on disk the first
// request is "bytes=7000-" against a file of 5000, so nothing could ever be appended, and the next
// request has to ask for the whole file.
TEST_F(Integrity, PartialFileThatCannotBeResumedStartsOverFromZero) {
  const std::string body = test::patternBody(5000, 3);
  const std::string digest = sha256Hex(body);
  struct Case {
    const char* name;
    std::string partial;
    Behavior behavior;
    bool completes;
  } cases[] = {
      // Longer than the remote file: 416 naming another size.
      {"longer than the remote", test::patternBody(7000, 5), {}, true},
      // A 416 that names no size: every request is refused, but the partial
      // file goes, so no attempt asks for the same range again.
      {"416 without a size", body.substr(0, 1000), Behavior{.status = 416}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer files;
    files.addBody("/f", body, c.behavior);
    TempDir dir;
    test::writeFile(dir / "manifest.json",
                    json{{"resources", {{"r", resource("r.bin", 5000, json::array({mirror(files.url("/f"))}),
                                                       digest)}}}}
                        .dump());
    auto mgr = DownloadManager::NewDownloadManager(dir / "manifest.json", dir / "state.json",
                                                   dir.path(), 0, fastOptions());
    ASSERT_TRUE(mgr.has_value());
    test::writeFile(dir / "r.bin", c.partial);

    auto r = downloadResource(**mgr, Context(), "r");
    auto reqs = files.requests("/f");
    // One ranged request and at least one restart. The upper count is left open because it depends
    // on the retry settings, and the assertion also guards the access to the first element below.
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].header("Range"), fmt::format("bytes={}-", c.partial.size()));
    // A Range header in a later request would mean that the partial file survived the refusal and
    // would be refused again in the same way.
    for (std::size_t i = 1; i < reqs.size(); ++i) EXPECT_FALSE(reqs[i].header("Range").has_value()) << i;
    if (c.completes) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_TRUE(test::readFile(dir / "r.bin") == body);
      EXPECT_EQ((*mgr)->state().getResource("r")->Status, kStatusCompleted);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "HTTP 416");
      // Holds whether the partial file was removed or only emptied, since sizeOf gives 0 in both
      // cases.
      EXPECT_EQ(sizeOf(dir / "r.bin"), 0u);
    }
  }
}

// ---- Targets outside the application root ----

TEST_F(Integrity, TargetOutsideTheRootFailsBeforeAnythingIsOpened) {
  const std::string body = "payload";
  srv.addBody("/f", body);
  // Files that an escaping target would truncate or delete.
  test::writeFile(scratch / "x", "keep me");
  // An archive is fetched to its target path with ".tmp" appended. For a target that resolves to
  // the root itself this would be a sibling of the root, apps/launcher.tmp, which lies outside it.
  test::writeFile(scratch / "apps/launcher.tmp", "keep me too");
  // From apps/launcher, "../../x" climbs to the scratch directory and names the planted file x.
  // "models/../../../x" gets to the same place, because the first step up only cancels models. The
  // empty path, "." and "a/.." resolve to the root directory itself, which cannot serve as the
  // target of a download either.
  struct Case {
    std::string target;
    bool extract;
  } cases[] = {{"../../x", false}, {"../../x", true}, {"models/../../../x", false},
               {"", true},         {".", true},       {"", false},
               {"a/..", false}};
  json resources = json::object();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The size matches the 7 bytes of the payload but the digest is of other bytes, so a transfer
    // that got past the target check would still not count as complete.
    json r = resource(cases[i].target, 7, json::array({mirror(srv.url("/f"))}), sha256Hex("other"));
    if (cases[i].extract) {
      r["extract"] = true;
      r["extract_format"] = "zip";
    }
    resources[fmt::format("r{}", i)] = r;
  }
  auto mgr = makeManager(resources);
  ASSERT_TRUE(mgr);

  // The cases share one manager, so a rejected target must also leave the following resources
  // unaffected.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string id = fmt::format("r{}", i);
    SCOPED_TRACE(id + " " + cases[i].target);
    auto r = downloadResource(*mgr, Context(), id);
    ASSERT_FALSE(r.has_value());
    // The message quotes the target as the manifest spells it, not the resolved path. For an empty
    // target it ends right after the colon and the space.
    const std::string msg = "invalid target path: " + cases[i].target;
    EXPECT_EQ(r.error().message(), msg);
    EXPECT_EQ(mgr->state().getResource(id), (DownloadState{kStatusFailed, 0, 0, 0, 0, msg}));
  }
  EXPECT_EQ(srv.requestCount("/f"), 0);
  EXPECT_EQ(test::readFile(scratch / "x"), "keep me");
  EXPECT_EQ(test::readFile(scratch / "apps/launcher.tmp"), "keep me too");
  // The temporary name that the extracting variant of "../../x" would have used.
  EXPECT_FALSE(fs::exists(scratch / "x.tmp"));
}

// A leading slash does not make the target absolute on the disk: "/etc/launcher-test.bin" becomes
// etc/launcher-test.bin below the root. The second resource has an empty target, which is refused
// when there is something to download, but it declares no URLs and so completes.
TEST_F(Integrity, AbsoluteTargetsStayUnderTheRootAndPostInstallOnlyResourcesAreUnaffected) {
  srv.addBody("/f", "payload");
  auto mgr = makeManager(json{{"abs", resource("/etc/launcher-test.bin", 7, json::array({mirror(srv.url("/f"))}))},
                              {"tool", json{{"target_path", ""}}}});
  ASSERT_TRUE(mgr);

  ASSERT_TRUE(downloadResource(*mgr, Context(), "abs").has_value());
  EXPECT_EQ(test::readFile(root / "etc/launcher-test.bin"), "payload");
  EXPECT_FALSE(fs::exists("/etc/launcher-test.bin"));

  ASSERT_TRUE(downloadResource(*mgr, Context(), "tool").has_value());
  EXPECT_EQ(mgr->state().getResource("tool")->Status, kStatusCompleted);
}

TEST_F(Integrity, ExtractionReplacesSymbolicLinksInsteadOfWritingThroughThem) {
  auto mgr = makeManager(json::object());
  ASSERT_TRUE(mgr);
  test::writeFile(scratch / "victim.txt", "untouched");
  fs::create_directories(root / "pkg");
  std::error_code linked;
  // Creating links can be forbidden on the platform, so the first one reports through an error
  // code and the test is skipped. The second may throw, as links are known to work by then.
  fs::create_symlink(scratch / "victim.txt", root / "pkg/readme.txt", linked);
  if (linked) GTEST_SKIP() << "no symbolic links here: " << linked.message();
  // Opening a dangling link for writing creates the file it points to. This is why a check for an
  // existing target would not be enough, and why absent.txt must still be missing afterwards.
  fs::create_symlink(scratch / "absent.txt", root / "pkg/dangling.txt");
  // The first entry sits in a docs folder in the archive but is expected directly in pkg, at the
  // very path where the link was planted.
  test::writeStoredZip(root / "pkg.tmp", {{"docs/readme.txt", "from the archive"},
                                           {"dangling.txt", "also from the archive"}});

  auto r = extractFile(root / "pkg.tmp", root / "pkg", "zip");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(test::readFile(scratch / "victim.txt"), "untouched");
  EXPECT_FALSE(fs::exists(scratch / "absent.txt"));
  EXPECT_FALSE(fs::is_symlink(root / "pkg/readme.txt"));
  EXPECT_EQ(test::readFile(root / "pkg/readme.txt"), "from the archive");
  EXPECT_EQ(test::readFile(root / "pkg/dangling.txt"), "also from the archive");
}

// ---- Stalled and lying mirrors ----

TEST_F(Integrity, StalledMirrorFailsItsAttemptAndTheNextMirrorIsTried) {
  const std::string body = test::patternBody(200000);
  // stallAfter is the number of body bytes sent before the server goes silent. The three mirrors
  // thus hang after the headers, after 70000 of 200000 bytes, and before any header, so the stall
  // limit has to cover waiting for the response as well as reading it.
  Behavior afterHeaders{.stallAfter = 0};
  Behavior midBody{.stallAfter = 70000};
  Behavior beforeHeaders{.hangBeforeHeaders = true};
  srv.addBody("/after-headers", body, afterHeaders);
  srv.addBody("/mid-body", body, midBody);
  srv.addBody("/before-headers", body, beforeHeaders);
  srv.addBody("/good", body);
  Options o = fastOptions();
  o.stallTimeout = 300ms;
  // With one attempt per mirror, each stall costs a single timeout and the download moves straight
  // on to the next mirror.
  o.attemptsPerMirror = 1;
  auto mgr = makeManager(json{{"r", resource("r.bin", 200000,
                                             json::array({mirror(srv.url("/after-headers")),
                                                          mirror(srv.url("/mid-body")),
                                                          mirror(srv.url("/before-headers")),
                                                          mirror(srv.url("/good"))}),
                                             sha256Hex(body))}},
                         o);
  ASSERT_TRUE(mgr);

  auto r = downloadResource(*mgr, Context(), "r");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Mirrors are numbered from 1 in the order of the manifest. The fourth one delivers and is left
  // out of the loop.
  for (int m = 1; m <= 3; ++m) {
    EXPECT_EQ(logs.count(fmt::format(
                  "[Download] r URL {} attempt 1 failed: transfer stalled: no data for 300ms", m)),
              1)
        << fmt::format("{}", fmt::join(logs.lines(), "\n"));
  }
  // Comparing the complete body also catches a bad join, as the second mirror had already
  // delivered part of the file before it stalled.
  EXPECT_TRUE(test::readFile(root / "r.bin") == body);
  EXPECT_EQ(mgr->state().getResource("r")->Status, kStatusCompleted);
  // Lets the held responses finish before the fixture takes the server down.
  afterHeaders.release.fire();
  midBody.release.fire();
  beforeHeaders.release.fire();
}

// Connections that get nothing give up after a few tries in a row; the
// attempt then fails with the stall.
TEST_F(Integrity, ConnectionsThatAllStallFailTheSegmentedAttempt) {
  const std::string body = test::patternBody(400000);
  Behavior stall{.stallAfter = 0};
  srv.addBody("/f", body, stall);
  Options o = fastOptions();
  o.stallTimeout = 300ms;
  // The low minimum makes the 400000-byte file eligible for segments, and 100000 bytes per segment
  // split it into four ranges, so several connections meet the stall rather than one.
  o.segmentedMinSize = 1000;
  o.segmentSize = 100000;
  o.attemptsPerMirror = 1;
  auto mgr = makeManager(json{{"r", resource("r.bin", 400000, json::array({mirror(srv.url("/f"))}))}}, o);
  ASSERT_TRUE(mgr);

  auto r = downloadResource(*mgr, Context(), "r");
  ASSERT_FALSE(r.has_value());
  // The stall itself must surface as the error, without a wrapper about segments or connections,
  // and the record carries the same text.
  EXPECT_EQ(r.error().message(), "transfer stalled: no data for 300ms");
  EXPECT_EQ(mgr->state().getResource("r")->Error, "transfer stalled: no data for 300ms");
  stall.release.fire();
}

// The body goes out in blocks of 8192 bytes, 74 of them, with 5 ms between blocks. That gives
// roughly 370 ms in which the pause can still catch the transfer under way.
TEST_F(Integrity, TimeSpentPausedIsNotAStall) {
  const std::string body = test::patternBody(600000);
  // A steady trickle: never a long gap while the transfer reads.
  srv.addBody("/f", body, Behavior{.blockDelay = 5ms, .blockSize = 8192});
  Options o = fastOptions();
  // Far above the 5 ms gaps of the trickle, and far below the 1500 ms pause, so only a watcher
  // that keeps counting while paused would report a stall.
  o.stallTimeout = 400ms;
  auto mgr = makeManager(json{{"r", resource("r.bin", 600000, json::array({mirror(srv.url("/f"))}),
                                             sha256Hex(body))}},
                         o);
  ASSERT_TRUE(mgr);

  // downloadResource blocks, so it runs on another thread while the test pauses it. The future is
  // declared after mgr, and the destructor of a future from std::async waits for its task, so the
  // manager outlives the download even if an assertion returns early.
  auto run = std::async(std::launch::async, [&] { return downloadResource(*mgr, Context(), "r"); });
  // Waits for bytes on disk as well as a registered task, so that the pause hits a running
  // transfer and not one that is still starting.
  ASSERT_TRUE(test::eventually([&] { return sizeOf(root / "r.bin") > 0 && mgr->tasks().find("r"); }));
  mgr->Pause("r");
  // Starts the long sleep only once the transfer has noticed the pause. Otherwise part of the
  // sleep could pass in ordinary reading.
  ASSERT_TRUE(test::eventually([&] { return logs.count("[Download] r waiting for resume...") == 1; }));
  std::this_thread::sleep_for(1500ms);  // far past the stall limit
  mgr->Resume("r");

  ASSERT_EQ(run.wait_for(kLimit), std::future_status::ready);
  auto r = run.get();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // A single request shows that the transfer went on over the same connection, not through a retry
  // that would hide a stall.
  EXPECT_EQ(srv.requestCount("/f"), 1);
  EXPECT_EQ(logs.countContaining("stalled"), 0);
  EXPECT_TRUE(test::readFile(root / "r.bin") == body);
}

// Without a Content-Length the headers give nothing to compare with the manifest, so the limit has
// to be applied while the bytes arrive.
TEST_F(Integrity, BodyWithoutLengthMayNotPassTheDeclaredSize) {
  const std::string exact = test::patternBody(50000, 1);
  const std::string endless = test::patternBody(400000, 2);
  srv.addBody("/exact", exact, Behavior{.noContentLength = true});
  srv.addBody("/endless", endless, Behavior{.noContentLength = true});
  // No digest: only the size can tell.
  auto mgr = makeManager(json{{"exact", resource("exact.bin", 50000, json::array({mirror(srv.url("/exact"))}))},
                              {"endless", resource("endless.bin", 50000, json::array({mirror(srv.url("/endless"))}))},
                              {"unsized", resource("unsized.bin", 0, json::array({mirror(srv.url("/endless"))}))}});
  ASSERT_TRUE(mgr);

  // A body of exactly 50000 bytes passes: the declared size is still allowed, and only a byte
  // beyond it is an error.
  ASSERT_TRUE(downloadResource(*mgr, Context(), "exact").has_value());
  EXPECT_TRUE(test::readFile(root / "exact.bin") == exact);

  auto r = downloadResource(*mgr, Context(), "endless");
  ASSERT_FALSE(r.has_value());
  const std::string msg = "body exceeds the declared size of 50000 bytes";
  EXPECT_EQ(r.error().message(), msg);
  // Bytes did arrive, yet the failed record goes back to zero progress and keeps only the message.
  EXPECT_EQ(mgr->state().getResource("endless"), (DownloadState{kStatusFailed, 0, 0, 0, 0, msg}));
  // The excess must not be written first and noticed afterwards, so the file never holds more than
  // the declared 50000 bytes.
  EXPECT_LE(sizeOf(root / "endless.bin"), 50000u);

  // Without a declared size there is nothing to hold the body to.
  ASSERT_TRUE(downloadResource(*mgr, Context(), "unsized").has_value());
  EXPECT_TRUE(test::readFile(root / "unsized.bin") == endless);
}

// ---- Deleted files ----

TEST_F(Integrity, CompletedRecordOverMissingFilesIsDownloadedAgain) {
  // Nine bytes long, to match the size of 9 declared for each resource served from /f.
  const std::string body = "file body";
  TempDir zipDir;
  test::writeStoredZip(zipDir / "p.zip", {{"a.txt", "unpacked"}});
  const std::string zip = test::readFile(zipDir / "p.zip");
  srv.addBody("/f", body);
  srv.addBody("/p.zip", zip);
  json dependent = resource("dep.bin", 9, json::array({mirror(srv.url("/f"))}));
  dependent["depends_on"] = {"file", "pkg"};
  auto mgr = makeManager(json{{"file", resource("file.bin", 9, json::array({mirror(srv.url("/f"))}))},
                              {"pkg", archiveResource("pkg", zip, srv.url("/p.zip"))},
                              {"tool", json{{"target_path", "never-made"}}},
                              {"dependent", dependent}});
  ASSERT_TRUE(mgr);
  // These records are planted with nothing on disk behind them, which is the situation after a
  // user deletes the files. The sizes need not fit the archive, as only the status and the
  // presence of the files are at stake.
  const DownloadState done{kStatusCompleted, 100, 9, 9, 0, ""};
  for (const char* id : {"file", "pkg", "tool"}) mgr->state().updateResource(id, done);

  // The scheduler picks them up again, and so does the dependency wait.
  ASSERT_TRUE(mgr->Start(Context(), {"file", "pkg", "tool", "dependent"}).has_value());

  // tool is absent because its completed record still counts, while file and pkg are queued again
  // ahead of the resource that depends on them.
  EXPECT_EQ(logs.count("[DownloadManager] Download order: [file pkg dependent]"), 1);
  for (const char* id : {"file", "pkg"}) {
    EXPECT_EQ(logs.count(fmt::format(
                  "[Download] {} is recorded completed but its files are missing, downloading again", id)),
              1);
  }
  EXPECT_EQ(test::readFile(root / "file.bin"), body);
  EXPECT_EQ(test::readFile(root / "pkg/a.txt"), "unpacked");
  EXPECT_EQ(mgr->state().getResource("dependent")->Status, kStatusCompleted);
  // A resource without URLs installs nothing that could go missing.
  EXPECT_EQ(mgr->state().getResource("tool"), done);
  EXPECT_EQ(logs.countContaining("tool is recorded completed"), 0);

  // Deleted after the run: the pipeline itself does not skip it either.
  fs::remove(root / "file.bin");
  ASSERT_TRUE(downloadResource(*mgr, Context(), "file").has_value());
  EXPECT_EQ(test::readFile(root / "file.bin"), body);
  // One request for file and one for dependent during the run, then one more for file after it was
  // deleted.
  EXPECT_EQ(srv.requestCount("/f"), 3);
}

// ---- Archives too large for the disk ----

TEST_F(Integrity, ArchiveThatDoesNotFitFailsBeforeAnythingIsWritten) {
  // The archive is downloaded next to its target as big.tmp, and the error names that file rather
  // than the directory it would unpack to.
  const std::string zipPath = (root / "big.tmp").string();
  // The entries unpack to 600000 + 0 + 500000 = 1100000 bytes. Each fits into the 1000000 reported
  // as free, so only a check of the sum made before unpacking can refuse the archive.
  test::writeStoredZip(scratch / "big.zip", {{"one.bin", std::string(600000, 'a')},
                                             {"dir/", ""},
                                             {"two.bin", std::string(500000, 'b')}});
  const std::string zip = test::readFile(scratch / "big.zip");
  srv.addBody("/big.zip", zip);
  Options o = fastOptions();
  // Filled by reference from the callback below, and declared before the manager so that it
  // outlives it.
  std::vector<fs::path> asked;
  o.freeDiskSpace = [&asked](const fs::path& p) -> Result<std::uint64_t> {
    asked.push_back(p);
    return 1000000;
  };
  auto mgr = makeManager(json{{"big", archiveResource("big", zip, srv.url("/big.zip"))}}, o);
  ASSERT_TRUE(mgr);

  auto r = downloadResource(*mgr, Context(), "big");
  ASSERT_FALSE(r.has_value());
  const std::string msg =
      fmt::format("not enough disk space to unpack {}: need 1100000 bytes, 1000000 free", zipPath);
  EXPECT_EQ(r.error().message(), msg);
  // Not even the target directory may be created, so a failed unpack cannot later be taken for an
  // installed resource.
  EXPECT_FALSE(fs::exists(root / "big"));
  ASSERT_FALSE(asked.empty());
  // The target directory does not exist yet, and free space can only be queried for a path that
  // does. The question therefore has to be asked of a directory further up.
  EXPECT_TRUE(fs::exists(asked.back())) << asked.back();
  // The failure reached the disk: the next start sees why.
  EXPECT_EQ(savedState()["resources"]["big"]["status"], "failed");
  EXPECT_EQ(savedState()["resources"]["big"]["error"], msg);
  // The download itself was good, so the archive stays complete on disk.
  EXPECT_TRUE(test::readFile(root / "big.tmp") == zip);
}

TEST_F(Integrity, EntryLargerThanItsHeaderFailsTheExtraction) {
  auto mgr = makeManager(json::object());
  ASSERT_TRUE(mgr);
  fs::create_directories(root);
  // The third value is the size written into the header: 1000 for an entry that really holds
  // 300000 bytes. A space check based on headers lets it through, so the limit must be enforced
  // again while unpacking.
  test::writeStoredZip(root / "lying.tmp",
                       {{"honest.txt", "fine"}, {"liar.bin", std::string(300000, 'z'), 1000}});

  auto r = extractFile(root / "lying.tmp", root / "out", "zip", mgr->options().freeDiskSpace);
  ASSERT_FALSE(r.has_value());
  // At most the announced number of bytes may land on disk. A file that was removed counts as 0
  // and passes too.
  EXPECT_LE(sizeOf(root / "out/liar.bin"), 1000u);
}

// ---- Dependencies that cannot be met ----

TEST_F(Integrity, MissingDependencyFailsAtOnceAndCyclesAreNamed) {
  Options o = fastOptions();
  o.dependencyTimeout = 1h;  // a wait would outlast the test
  // ghost is in neither the manifest nor the state, so no amount of waiting could satisfy b.
  json b = resource("b.bin", 1, json::array({mirror(srv.url("/b"))}));
  b["depends_on"] = {"ghost"};
  // p and q depend on each other. Only p is passed to Start, so q enters the run as its
  // dependency.
  json p = resource("p.bin", 1, json::array({mirror(srv.url("/p"))}));
  p["depends_on"] = {"q"};
  json q = resource("q.bin", 1, json::array({mirror(srv.url("/q"))}));
  q["depends_on"] = {"p"};
  srv.addBody("/u", "u");
  json u = resource("u.bin", 1, json::array({mirror(srv.url("/u"))}));
  u["depends_on"] = {"retired"};
  auto mgr = makeManager(json{{"b", b}, {"p", p}, {"q", q}, {"u", u}}, o);
  ASSERT_TRUE(mgr);
  // A key gone from the manifest that is still installed is fine.
  mgr->state().updateResource("retired", DownloadState{kStatusCompleted, 100, 1, 1, 0, ""});

  auto [ctx, cancel] = withCancel(Context());
  // A lambda cannot capture a structured binding directly in C++17, hence the copy made with an
  // initializer.
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return mgr->Start(ctx, {"b", "p", "u"}); });
  const bool ended = run.wait_for(kLimit) == std::future_status::ready;
  // Cancels before asserting. If Start were still waiting, leaving the test would block in the
  // destructor of the future for up to the one-hour dependency timeout.
  cancel();
  ASSERT_TRUE(ended);
  // Start reports success although b, p and q fail: failures of single resources are found in
  // their records, not in its result.
  ASSERT_TRUE(run.get().has_value());

  EXPECT_EQ(mgr->state().getResource("b"),
            (DownloadState{kStatusFailed, 0, 0, 0, 0, "dependency not found: ghost"}));
  EXPECT_EQ(logs.countContaining("Dependency cycle"), 1) << fmt::format("{}", fmt::join(logs.lines(), "\n"));
  // The cycle is named once, from the resource where the walk began. The error in q's record tells
  // the same cycle from q's side.
  EXPECT_EQ(logs.count("[DownloadManager] Dependency cycle cut: p -> q -> p"), 1);
  EXPECT_EQ(mgr->state().getResource("q")->Status, kStatusFailed);
  EXPECT_EQ(mgr->state().getResource("p")->Status, kStatusFailed);
  EXPECT_EQ(mgr->state().getResource("q")->Error, "dependency cycle: q -> p -> q");
  EXPECT_EQ(mgr->state().getResource("u")->Status, kStatusCompleted);
  EXPECT_EQ(srv.requestCount("/b") + srv.requestCount("/p") + srv.requestCount("/q"), 0);
}

// Only b is requested, and a is pulled in by the dependency. When a fails with the 404, the text
// of b's error is built from a's record, so the root cause can be read from b alone.
TEST_F(Integrity, DependencyTimeoutNamesTheDependencysRecordedError) {
  srv.addBody("/a", "a", Behavior{.status = 404});
  json b = resource("b.bin", 1, json::array({mirror(srv.url("/b"))}));
  b["depends_on"] = {"a"};
  auto mgr = makeManager(json{{"a", resource("a.bin", 1, json::array({mirror(srv.url("/a"))}))}, {"b", b}});
  ASSERT_TRUE(mgr);

  ASSERT_TRUE(mgr->Start(Context(), {"b"}).has_value());
  EXPECT_EQ(mgr->state().getResource("a")->Error, "HTTP 404");
  EXPECT_EQ(mgr->state().getResource("b"),
            (DownloadState{kStatusFailed, 0, 0, 0, 0, "dependency a failed: HTTP 404"}));
}

// ---- Stale temporary files ----

TEST_F(Integrity, StaleStateTemporariesAreRemovedAtStart) {
  fs::create_directories(root);
  test::writeFile(root / "state.json", R"({"resources":{}})");
  // Both names start with a dot and the name of the state file, followed by ".tmp-" and a suffix.
  // The cut-off JSON stands for a write that was interrupted.
  for (const char* name : {".state.json.tmp-a1B2c3", ".state.json.tmp-ZZZZZZ"}) {
    test::writeFile(root / name, R"({"resources":{"half)");
  }
  // Near misses that have to survive: a temporary of another file, a name without the leading dot,
  // and an unrelated file.
  for (const char* name : {".other.json.tmp-a1B2c3", "state.json.tmp-keep", "notes.txt"}) {
    test::writeFile(root / name, "not ours");
  }

  auto mgr = makeManager(json::object());
  ASSERT_TRUE(mgr);

  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root)) left.push_back(e.path().filename().string());
  // A directory is listed in no particular order, so the names are sorted before they are
  // compared. manifest.json is among them because makeManager writes it.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".other.json.tmp-a1B2c3", "manifest.json", "notes.txt",
                                            "state.json", "state.json.tmp-keep"}));
}

// A thread the system refuses inside a transfer fails the attempt with its
// error and leaves a "failed" record, whichever thread it was.
TEST_F(Integrity, RefusedThreadFailsTheDownloadInsteadOfEndingTheProcess) {
  const std::string body = test::patternBody(400000);
  srv.addBody("/f", body);
  // chunked selects segments and digest turns hashing on. Together they decide which threads a
  // transfer starts, and allowedStarts then selects the one that is refused.
  struct Case {
    const char* name;
    bool chunked;
    bool digest;
    int allowedStarts;  // thread starts that succeed before the refusals
  } cases[] = {
      {"stall watcher", false, false, 0},
      {"hashing writer's writer", false, true, 1},
      {"hashing writer's hasher, once its writer runs", false, true, 2},
      {"first range's stall watcher", true, false, 0},
      {"first connection", true, false, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the fixture's root and its state file. A key and target of its own keep each
    // case from finding the record or the partial file of an earlier one.
    const std::string key = fmt::format("r{}", n++);
    // Shared and atomic, because the options are copied and threads may be requested from more
    // than one thread, while the test reads the total at the end.
    auto starts = std::make_shared<std::atomic<int>>(0);
    Options o = fastOptions();
    if (c.chunked) {
      o.segmentedMinSize = 1000;
      o.segmentSize = 100000;
    }
    // The counter is compared before it is raised. With allowed at 1, the first start sees 0 and
    // goes through, the second sees 1 and is refused, and so is each one after it, so retries
    // cannot succeed either.
    o.startThread = [starts, allowed = c.allowedStarts](std::function<void()> fn) -> Result<std::thread> {
      if ((*starts)++ >= allowed) return fail("cannot start thread: Resource temporarily unavailable");
      return startThread(std::move(fn));
    };
    auto mgr = makeManager(
        json{{key, resource(key + ".bin", 400000, json::array({mirror(srv.url("/f"))}),
                            c.digest ? sha256Hex(body) : "")}},
        o);
    ASSERT_TRUE(mgr);

    ASSERT_TRUE(mgr->Start(Context(), {key}).has_value());  // failures are recorded
    auto rec = mgr->state().getResource(key);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Status, kStatusFailed);
    // Searches for the text instead of comparing the full message, so context added around it on
    // the way up does not matter.
    EXPECT_NE(rec->Error.find("cannot start thread: Resource temporarily unavailable"),
              std::string::npos)
        << rec->Error;
    // More starts were asked for than allowed, so at least one was refused and the failure did not
    // come from elsewhere.
    EXPECT_GT(starts->load(), c.allowedStarts);
  }
}

}  // namespace
}  // namespace vl::download
