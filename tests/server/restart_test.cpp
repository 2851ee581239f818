// The real launcher killed in the middle of a download and started again:
// the partial file is resumed and completed resources are not fetched again,
// over one connection or several.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/api_fixture.hpp"
#include "support/launcher_process.hpp"

namespace vl::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Behavior;
using test::eventually;
using test::freePort;
using test::patternBody;

std::uint64_t fileSize(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// An application root with the real launcher in it, started and killed as
// a user would, and what the tests ask of it.
struct LauncherRoot {
  test::TempDir root;
  test::TempDir logs;
  const int port = freePort();

  // The settings beside the port; `extra` continues the JSON object.
  void configure(const std::string& probeURL, const std::string& extra,
                 const std::vector<test::ResourceSpec>& resources) {
    fs::copy_file(VL_LAUNCHER_EXE, root / "velloran-launcher");
    test::writeFile(root / "config" / "settings.json",
                    fmt::format(R"({{"port": {}, "probe_url": "{}"{}}})", port, probeURL, extra));
    test::writeFile(root / "manifest.json", test::manifestJson(resources));
  }
  std::unique_ptr<test::LauncherProcess> start() {
    return std::make_unique<test::LauncherProcess>(root / "velloran-launcher",
                                                   std::vector<std::string>{}, logs.path(),
                                                   std::vector<std::string>{"BROWSER=/bin/true"}, true);
  }
  std::string logText() const {
    return test::readFile(logs / "stdout.txt") + test::readFile(logs / "stderr.txt");
  }
  bool postStart() const {
    return eventually([&] {
      auto r = test::httpRequest(static_cast<std::uint16_t>(port), "POST",
                                 "/api/download/start", {}, "");
      return r && r->status == 200;
    });
  }
  // The resource's record as /api/status answers it; null until it has one.
  nlohmann::json record(const std::string& key) const {
    auto r = test::httpRequest(static_cast<std::uint16_t>(port), "GET", "/api/status");
    if (!r || r->status != 200) return {};
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    if (j.is_discarded() || !j["resources"].contains(key)) return {};
    return j["resources"][key];
  }
  bool completed(const std::string& key) const {
    auto rec = record(key);
    return rec.is_object() && rec["status"] == "completed";
  }
};

TEST(LauncherRestart, ResumesPartialFileAndSkipsCompletedResource) {
  LauncherRoot l;
  test::TestHttpServer files;
  const std::string small = patternBody(4096, 7);
  const std::string large = patternBody(2 << 20, 8);
  Behavior stall{.stallAfter = 512 * 1024, .blockSize = 16 * 1024};
  files.addBody("/done.bin", small);
  files.addBody("/slow.bin", large, stall);
  l.configure(files.url("/probe"), "",
              {{.key = "done", .urls = {files.url("/done.bin")}, .body = small, .priority = "blocking"},
               {.key = "slow", .urls = {files.url("/slow.bin")}, .body = large, .priority = "blocking"}});
  const fs::path& root = l.root.path();
  const fs::path slowFile = root / "files" / "slow.bin";

  {
    auto first = l.start();
    ASSERT_TRUE(first->running());
    ASSERT_TRUE(l.postStart()) << l.logText();
    // "done" is installed and "slow" is held by the file server part-way.
    // "slow" may start while the record of "done" is still on its way to
    // disk; the status shows it only once it is there.
    ASSERT_TRUE(eventually([&] { return l.completed("done"); })) << l.logText();
    ASSERT_TRUE(eventually([&] { return fileSize(slowFile) > 0; })) << l.logText();
    ASSERT_EQ(files.requestCount("/done.bin"), 1);
    first->kill(SIGKILL);
  }
  const std::uint64_t partial = fileSize(slowFile);
  ASSERT_GT(partial, 0u);
  ASSERT_LT(partial, large.size());
  files.setBehavior("/slow.bin", Behavior{});
  stall.release.fire();

  auto second = l.start();
  ASSERT_TRUE(second->running());
  ASSERT_TRUE(l.postStart()) << l.logText();
  ASSERT_TRUE(eventually([&] { return l.completed("slow"); })) << l.logText();
  second->kill(SIGINT);

  EXPECT_EQ(test::readFile(slowFile), large);
  EXPECT_EQ(test::readFile(root / "files" / "done.bin"), small);
  EXPECT_EQ(files.requestCount("/done.bin"), 1);
  auto slowRequests = files.requests("/slow.bin");
  ASSERT_EQ(slowRequests.size(), 2u);
  auto range = slowRequests[1].header("Range");
  ASSERT_TRUE(range.has_value());
  ASSERT_TRUE(range->starts_with("bytes=") && range->ends_with("-")) << *range;
  std::uint64_t from = 0;
  std::from_chars(range->data() + 6, range->data() + range->size() - 1, from);
  EXPECT_GT(from, 0u);
  EXPECT_EQ(from, partial);
}

// Several capped connections at once, killed by force half-way: started
// again, the launcher fetches only what its control file does not hold,
// at most one record step (1 MiB) per connection again.
TEST(LauncherRestart, SegmentedDownloadKilledByForceFetchesOnlyTheRest) {
  constexpr std::uint64_t kSize = 32 << 20;
  constexpr int kConnections = 6;
  LauncherRoot l;
  test::TestHttpServer files;
  const std::string body = patternBody(kSize, 9);
  Behavior capped{.headers = {{"ETag", "\"v1\""}}, .bytesPerSecond = 1 << 20, .blockSize = 16384};
  files.addBody("/big.bin", body, capped);
  l.configure(files.url("/probe"),
              fmt::format(R"(, "connections_per_file": {}, "segmented_min_size": {})", kConnections,
                          1 << 20),
              {{.key = "big", .urls = {files.url("/big.bin")}, .body = body, .priority = "blocking"}});
  const fs::path target = l.root / "files" / "big.bin";

  {
    auto first = l.start();
    ASSERT_TRUE(first->running());
    ASSERT_TRUE(l.postStart()) << l.logText();
    // A third of the file recorded on disk: about six seconds at the cap.
    ASSERT_TRUE(eventually([&] {
      auto rec = l.record("big");
      return rec.is_object() && rec.value("downloaded_bytes", std::int64_t{0}) >= std::int64_t{kSize / 3};
    }, 60s)) << l.logText();
    first->kill(SIGKILL);
  }
  EXPECT_NE(l.logText().find("[Download] big downloading over 6 connections"), std::string::npos)
      << l.logText();
  EXPECT_GE(files.connectionCount(), kConnections);
  ASSERT_TRUE(fs::exists(target.string() + ".parts"));
  const std::uint64_t sentBefore = files.bytesSent("/big.bin");
  ASSERT_LT(sentBefore, kSize);
  const std::size_t requestsBefore = files.requests("/big.bin").size();
  capped.fullSpeed.fire();

  auto second = l.start();
  ASSERT_TRUE(second->running());
  ASSERT_TRUE(l.postStart()) << l.logText();
  ASSERT_TRUE(eventually([&] { return l.completed("big"); }, 60s)) << l.logText();
  second->kill(SIGINT);

  EXPECT_TRUE(test::readFile(target) == body);
  EXPECT_FALSE(fs::exists(target.string() + ".parts"));
  // Again at most one record step (1 MiB) per connection, plus what was in
  // flight on each when the launcher died: sent, never read.
  EXPECT_LE(files.bytesSent("/big.bin"), kSize + kConnections * (3 << 19));
  auto reqs = files.requests("/big.bin");
  ASSERT_GT(reqs.size(), requestsBefore);
  for (std::size_t i = requestsBefore; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].header("If-Range"), "\"v1\"");
  }
}

}  // namespace
}  // namespace vl::server
