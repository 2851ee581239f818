#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/sha256.hpp"
#include "download/transfer.hpp"
#include "transfer_fixture.hpp"

namespace vl::download::testing {
namespace {

using test::Behavior;
using test::LogCapture;
using test::patternBody;
using test::readFile;
using test::TempDir;
using test::TestHttpServer;

using test::sha256Hex;

constexpr std::int64_t kSize = (2 << 20) + 3;

class Segmented : public ::testing::Test {
 protected:
  void SetUp() override { make(0, {}); }
  void make(std::int64_t speedLimit, Options opts) {
    // Anything of 1 MiB or more goes in ranges of 128 KiB.
    opts.segmentedMinSize = 1 << 20;
    opts.segmentSize = 128 << 10;
    opts.segmentMinSplit = 16 << 10;
    opts.progressInterval = 20ms;
    m = makeManager(dir.path(), speedLimit, std::move(opts));
    ASSERT_TRUE(m);
    ev = watch(*m);
  }
  Result<void> fetch(const std::string& path, std::int64_t size = kSize,
                     std::optional<std::string>* digest = nullptr, const Context& ctx = {}) {
    return downloadFile(*m, ctx, srv.url(path), dest(), "r", size, digest);
  }
  fs::path dest() const { return dir / "big.bin"; }

  TempDir dir;
  TestHttpServer srv;
  std::unique_ptr<DownloadManager> m;
  std::shared_ptr<Events> ev;
  const std::string body = patternBody(kSize);
};

// Each connection is capped by the server: the file comes over several at
// once, every range asks for this version without encoding, and the digest
// is ready with the last byte. One connection per file is the plain stream.
TEST_F(Segmented, SeveralConnectionsAssembleTheFileAndOneGivesTheSingleStream) {
  for (int perFile : {8, 1}) {
    SCOPED_TRACE(perFile);
    std::error_code ec;
    fs::remove(dest(), ec);
    Options opts;
    opts.connectionsPerFile = perFile;
    make(0, opts);
    TestHttpServer server;
    server.addBody("/f.bin", body,
                   {.headers = {{"ETag", "\"v1\""}}, .bytesPerSecond = 2 << 20, .blockSize = 16384});
    LogCapture cap;
    std::optional<std::string> digest;
    auto r = downloadFile(*m, Context(), server.url("/f.bin"), dest(), "r", kSize, &digest);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(readFile(dest()) == body);
    EXPECT_EQ(digest, sha256Hex(body));
    EXPECT_FALSE(fs::exists(controlPath(dest())));
    auto reqs = server.requests("/f.bin");
    if (perFile == 1) {
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_FALSE(reqs[0].header("Range"));
      EXPECT_EQ(cap.countContaining("connections"), 0);
      for (const ProgressEvent& e : ev->progressCopy()) EXPECT_EQ(e.Connections, 0);
      continue;
    }
    EXPECT_EQ(cap.count("[Download] r downloading over 8 connections"), 1);
    EXPECT_GE(server.connectionCount(), 8);
    EXPECT_GE(reqs.size(), 16u);  // 17 ranges of 128 KiB at least
    for (std::size_t i = 0; i < reqs.size(); ++i) {
      EXPECT_TRUE(reqs[i].header("Range"));
      EXPECT_EQ(reqs[i].header("Accept-Encoding"), "identity");
      if (i > 0) {
        EXPECT_EQ(reqs[i].header("If-Range"), "\"v1\"");
      }
    }
    std::int64_t mostOpen = 0;
    for (const ProgressEvent& e : ev->progressCopy()) {
      EXPECT_EQ(e.TotalB, kSize);
      EXPECT_LE(e.DownloadedB, kSize);
      EXPECT_LE(e.Connections, 8);
      mostOpen = std::max(mostOpen, e.Connections);
    }
    EXPECT_GT(mostOpen, 1);  // the page's row shows them
  }
}

// What the control file records stays; only the rest is fetched, and the
// prefix already there is hashed once.
TEST_F(Segmented, ResumesFromTheRecordedRangesOnly) {
  Behavior slow{.headers = {{"ETag", "\"v1\""}}, .bytesPerSecond = 512 << 10, .blockSize = 16384};
  srv.addBody("/f.bin", body, slow);
  auto [ctx, cancel] = withCancel(Context());
  auto fut = runAsync([&, ctx = ctx] { return fetch("/f.bin", kSize, nullptr, ctx); });
  ASSERT_TRUE(eventually([&] {
    auto t = readWholeFile(controlPath(dest()));
    return t && t->find("ranges 0-") != std::string::npos && srv.bytesSent("/f.bin") > kSize / 3;
  }));
  cancel();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  ASSERT_FALSE(fut.get());
  ASSERT_TRUE(fs::exists(controlPath(dest())));
  const std::uint64_t before = srv.bytesSent("/f.bin");
  const std::size_t requestsBefore = srv.requests("/f.bin").size();

  slow.fullSpeed.fire();
  std::optional<std::string> digest;
  auto r = fetch("/f.bin", kSize, &digest);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(readFile(dest()) == body);
  EXPECT_EQ(digest, sha256Hex(body));
  EXPECT_FALSE(fs::exists(controlPath(dest())));
  // Cancelled, every range is recorded as far as it was written: again
  // only what the sockets held unread.
  EXPECT_LE(srv.bytesSent("/f.bin") - before, kSize - before + 8 * (128 << 10));
  auto reqs = srv.requests("/f.bin");
  for (std::size_t i = requestsBefore; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].header("If-Range"), "\"v1\"");
  }
}

// A host that does not serve this very file's ranges: the control file
// goes, the file is emptied and one connection fetches it from zero.
TEST_F(Segmented, WholeFileAnswersOtherSizesAndNewVersionsStartOver) {
  const std::string v2 = patternBody(kSize, 9);
  struct Case {
    const char* name;
    Behavior behavior;
    std::int64_t declared;
    bool changeMidway;
    std::string why;
    std::string expect;
  } cases[] = {
      {"200 to a range", {.ignoreRange = true}, kSize, false,
       "the server answered a range with the whole file", body},
      {"another total", {}, kSize + 10, false,
       fmt::format("the server's file has {} bytes, not {}", kSize, kSize + 10), body},
      {"new ETag midway", {.headers = {{"ETag", "\"v1\""}}, .bytesPerSecond = 1 << 20}, kSize, true,
       "the server answered a range with the whole file", v2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options opts;
    auto blocks = std::make_shared<std::atomic<int>>(0);
    if (c.changeMidway) {
      opts.onChunkBlock = [this, blocks, &v2](int) {
        if (++*blocks == 1) srv.addBody("/g.bin", v2, {.headers = {{"ETag", "\"v2\""}}});
      };
    }
    make(0, opts);
    c.behavior.blockSize = 16384;
    srv.addBody("/g.bin", body, c.behavior);
    LogCapture cap;
    auto r = fetch("/g.bin", c.declared);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(cap.count(fmt::format("[Download] r {}: starting again over one connection", c.why)),
              1);
    EXPECT_TRUE(readFile(dest()) == c.expect);
    EXPECT_FALSE(fs::exists(controlPath(dest())));
    std::error_code ec;
    fs::remove(dest(), ec);
  }
}

// A signed link that expires mid-download: the manifest URL is resolved
// again and the new link serves the rest.
TEST_F(Segmented, ExpiredSignedLinkIsResolvedAgain) {
  auto blocks = std::make_shared<std::atomic<int>>(0);
  Options opts;
  opts.onChunkBlock = [this, blocks](int) {
    if (++*blocks == 6) {
      srv.setBehavior("/cdn1", {.status = 403});
      srv.setBehavior("/resolve", {.redirectTo = "/cdn2?sig=2"});
    }
  };
  make(0, opts);
  srv.setBehavior("/resolve", {.redirectTo = "/cdn1?sig=1"});
  srv.addBody("/cdn1", body, {.blockSize = 16384});
  srv.addBody("/cdn2", body, {.blockSize = 16384});
  LogCapture cap;
  auto r = fetch("/resolve");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(readFile(dest()) == body);
  EXPECT_GE(cap.countContaining("403 from http://127.0.0.1"), 1);
  EXPECT_GT(srv.requestCount("/cdn2"), 0);
  // Ranges go straight to the link, not through the resolver each time.
  EXPECT_LT(srv.requestCount("/resolve"), srv.requestCount("/cdn1") + srv.requestCount("/cdn2"));
}

// A connection that stalls gives its range back and the file completes.
TEST_F(Segmented, StalledConnectionHandsItsRangeBack) {
  Options opts;
  opts.stallTimeout = 300ms;
  make(0, opts);
  Behavior b{.stallAfter = 20000, .stallTimes = 2, .blockSize = 16384};
  srv.addBody("/f.bin", body, b);
  LogCapture cap;
  auto r = fetch("/f.bin");
  b.release.fire();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(readFile(dest()) == body);
  EXPECT_GE(cap.countContaining("stalled, handing its range back"), 1);
}

// Pausing holds every connection; the file records one pause, as one
// stream does.
TEST_F(Segmented, PauseHoldsEveryConnection) {
  srv.addBody("/f.bin", body, {.blockDelay = 5ms, .blockSize = 16384});
  auto [ctx, cancel] = withCancel(Context());
  auto task = m->tasks().add("r", cancel);
  auto fut = runAsync([&, ctx = ctx] { return fetch("/f.bin", kSize, nullptr, ctx); });
  ASSERT_TRUE(eventually([&] { return srv.bytesSent("/f.bin") > 0; }));
  m->Pause("r");
  ASSERT_TRUE(ev->waitStatus("r", "paused"));
  // Unpaused the whole file takes well under a second.
  EXPECT_NE(fut.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(m->state().getResource("r")->Status, kStatusPaused);
  m->Resume("r");
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(readFile(dest()) == body);
  EXPECT_EQ(ev->statusCount("r", "paused"), 1);
  m->tasks().remove("r", task);
}

// The limit holds for all connections together.
TEST_F(Segmented, SpeedLimitHoldsForAllConnectionsTogether) {
  make(1 << 20, {});  // 1 MiB/s in all
  srv.addBody("/f.bin", body);
  auto start = std::chrono::steady_clock::now();
  auto r = fetch("/f.bin");
  ASSERT_TRUE(r) << r.error().message();
  // 2 MiB at 1 MiB/s, less the first burst (0.1 s).
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1700ms);
  EXPECT_TRUE(readFile(dest()) == body);
}

// No more connections to one host than its cap, whatever the files.
TEST(HostSlots, CapHoldsAcrossFilesAndAWaitEndsOnCancel) {
  HostSlots slots(16);
  const std::string h = HostSlots::hostOf("HTTP://Example.test:81/a/b?c");
  EXPECT_EQ(h, "http://example.test:81");
  EXPECT_EQ(slots.acquire(Context(), h, 8), 8);
  EXPECT_EQ(slots.acquire(Context(), h, 10), 8);
  EXPECT_EQ(slots.acquire(Context(), "http://other", 3), 3);
  auto [ctx, cancel] = withCancel(Context());
  auto waiting = runAsync([&, ctx = ctx]() -> Result<void> {
    auto n = slots.acquire(ctx, h, 4);
    if (!n) return fail(n.error());
    EXPECT_EQ(*n, 1);
    return {};
  });
  EXPECT_NE(waiting.wait_for(100ms), std::future_status::ready);
  slots.release(h, 1);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(slots.inUse(h), 16);
  auto cancelled = runAsync([&, ctx = ctx]() -> Result<void> {
    auto n = slots.acquire(ctx, h, 1);
    if (!n) return fail(n.error());
    return {};
  });
  cancel();
  ASSERT_EQ(cancelled.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(cancelled.get());
}

}  // namespace
}  // namespace vl::download::testing
