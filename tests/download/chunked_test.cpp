#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "common/log.hpp"
#include "download/transfer.hpp"
#include "transfer_fixture.hpp"

namespace vl::download::testing {
namespace {

using test::LogCapture;
using test::patternBody;
using test::readFile;
using test::TempDir;
using test::TestHttpServer;
using test::writeFile;

class ChunkedTransfer : public ::testing::Test {
 protected:
  void SetUp() override { make(0, {}); }
  void make(std::int64_t speedLimit, Options opts) {
    // Anything above 1 MiB goes in chunks, and in 4 of them.
    opts.chunkThreshold = 1 << 20;
    opts.chunkSize = 256 * 1024;
    m = makeManager(dir.path(), speedLimit, std::move(opts));
    ASSERT_TRUE(m);
    ev = watch(*m);
  }
  std::set<std::string> ranges() const {
    std::set<std::string> out;
    for (const auto& r : srv.requests("/f.bin")) out.insert(r.header("Range").value_or("(none)"));
    return out;
  }
  fs::path dest() const { return dir / "big.bin"; }

  TempDir dir;
  TestHttpServer srv;
  std::unique_ptr<DownloadManager> m;
  std::shared_ptr<Events> ev;
};

TEST_F(ChunkedTransfer, FourRangesAssembleTheFileOverAnOldPartial) {
  Options opts;
  opts.progressInterval = 1ms;
  make(0, opts);
  const std::int64_t total = (8 << 20) + 3;
  std::string body = patternBody(total);
  srv.addBody("/f.bin", body, {.blockDelay = 1ms});
  writeFile(dest(), std::string((9 << 20), 'x'));  // emptied first, not resumed
  LogCapture cap;

  std::optional<std::string> digest = "stale";
  auto r = downloadFile(*m, Context(), srv.url("/f.bin"), dest(), "r", total, &digest);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(readFile(dest()) == body);
  EXPECT_FALSE(digest);  // written out of order: verification reads the file
  EXPECT_EQ(ranges(), (std::set<std::string>{"bytes=0-2097151", "bytes=2097152-4194303",
                                             "bytes=4194304-6291455", "bytes=6291456-8388610"}));
  EXPECT_EQ(cap.count("[Download] r using concurrent chunk download (4 chunks)"), 1);
  EXPECT_EQ(cap.count("[Download] r downloading in 4 chunks of ~2 MB each"), 1);
  EXPECT_EQ(cap.count("[Download] r chunk 4/4 completed (2097155 bytes)"), 1);
  EXPECT_EQ(cap.count("[Download] r all chunks completed, total: 8388611 bytes"), 1);

  ASSERT_TRUE(eventually([&] { return !ev->progressCopy().empty(); }));
  for (const ProgressEvent& e : ev->progressCopy()) {
    EXPECT_EQ(e.TotalB, total);
    EXPECT_LE(e.DownloadedB, total);
    EXPECT_DOUBLE_EQ(e.ProgressPct, static_cast<double>(e.DownloadedB) / total * 100);
    EXPECT_EQ(e.TotalChunks, 0);
  }
}

TEST_F(ChunkedTransfer, ChunkSizeAndLimitEdgeValues) {
  struct Case {
    std::int64_t total, chunkSize, chunkLimit;
    std::set<std::string> ranges;
  };
  const Case cases[] = {
      // Few enough chunks: the size is kept and the last takes the rest.
      {1000003, 300000, 4,
       {"bytes=0-299999", "bytes=300000-599999", "bytes=600000-899999", "bytes=900000-1000002"}},
      // Too many: the limit wins with a quarter each.
      {1000003, 100000, 4,
       {"bytes=0-249999", "bytes=250000-499999", "bytes=500000-749999", "bytes=750000-1000002"}},
      {1000003, 4 << 20, 4, {"bytes=0-1000002"}},
      // No size: a quarter each.
      {1000003, 0, 4,
       {"bytes=0-249999", "bytes=250000-499999", "bytes=500000-749999", "bytes=750000-1000002"}},
      {1000003, 0, 3, {"bytes=0-333333", "bytes=333334-666667", "bytes=666668-1000002"}},
      {1000003, 100000, 0, {"bytes=0-1000002"}},
      {1000003, -5, -1, {"bytes=0-1000002"}},
      {3, 0, 4, {"bytes=0-0", "bytes=1-1", "bytes=2-2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("total {} size {} limit {}", c.total, c.chunkSize, c.chunkLimit));
    TestHttpServer server;
    std::string body = patternBody(c.total);
    server.addBody("/f.bin", body);
    auto r = downloadFileConcurrent(*m, Context(), server.url("/f.bin"), dest(), "r", c.total,
                                       c.chunkSize, c.chunkLimit);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(readFile(dest()) == body);
    std::set<std::string> seen;
    for (const auto& q : server.requests("/f.bin")) seen.insert(q.header("Range").value_or(""));
    EXPECT_EQ(seen, c.ranges);
  }
  auto r = downloadFileConcurrent(*m, Context(), srv.url("/f.bin"), dest(), "r", 0, 4 << 20, 4);
  ASSERT_FALSE(r);
}

// Chunk requests to the hub carry its token like any other; a refusal keeps
// the hub's text and a busy host's pause reaches the pipeline.
TEST_F(ChunkedTransfer, ChunkRefusalsKeepTheHubTextAndTheAskedPause) {
  Options opts;
  opts.huggingFaceEndpoint = srv.origin();
  opts.huggingFaceToken = "hf_chunk";
  make(0, opts);
  srv.setBehavior("/gated.bin", {.status = 403});
  srv.setBehavior("/busy.bin", {.status = 429, .headers = {{"Retry-After", "7"}}});
  struct Case {
    std::string path;
    std::string error;  // after "chunk N "
    std::optional<Clock::duration> retryAfter;
  } cases[] = {
      {"/gated.bin",
       "HTTP 403: the hub refused access; the model may be gated or private (set HF_TOKEN)",
       std::nullopt},
      {"/busy.bin", "HTTP 429", 7s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::optional<Clock::duration> retryAfter;
    auto r = downloadFileConcurrent(*m, Context(), srv.url(c.path), dest(), "r", 4000, 1000, 4,
                                    &retryAfter);
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::regex_match(r.error().message(), std::regex("chunk [0-3] .*")))
        << r.error().message();
    EXPECT_EQ(r.error().message().substr(8), c.error);
    EXPECT_EQ(retryAfter, c.retryAfter);
    ASSERT_EQ(srv.requestCount(c.path), 4);
    for (const auto& q : srv.requests(c.path)) EXPECT_EQ(q.header("Authorization"), "Bearer hf_chunk");
  }
}

TEST_F(ChunkedTransfer, OneFailingChunkDoesNotStopTheOthers) {
  // The declared size is larger than the file: the last range cannot be served.
  const std::int64_t real = 4000000, declared = 4000400;
  std::string body = patternBody(real);
  srv.addBody("/f.bin", body);
  LogCapture cap;
  auto r = downloadFileConcurrent(*m, Context(), srv.url("/f.bin"), dest(), "r", declared,
                                     1000100, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "chunk 3 unexpected Content-Range bytes 3000300-3999999/4000000 for bytes "
            "3000300-4000399");
  EXPECT_EQ(cap.countContaining("completed (1000100 bytes)"), 3);
  std::string got = readFile(dest());
  ASSERT_EQ(got.size(), 3000300u);
  EXPECT_TRUE(got == body.substr(0, 3000300));
}

TEST_F(ChunkedTransfer, WholeFileAnswersAreNeverWritten) {
  std::string body = patternBody(2 << 20);
  srv.addBody("/f.bin", body, {.ignoreRange = true});
  auto r = downloadFile(*m, Context(), srv.url("/f.bin"), dest(), "r", body.size());
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::regex_match(r.error().message(), std::regex("chunk [0-3] HTTP 200")))
      << r.error().message();
  EXPECT_EQ(sizeOf(dest()), 0u);
}

TEST_F(ChunkedTransfer, CancellationEndsEveryWorker) {
  test::Behavior b{.stallAfter = 1000};
  srv.addBody("/f.bin", patternBody(2 << 20), b);
  auto [ctx, cancel] = withCancel(Context());
  auto fut = runAsync([&, ctx = ctx] {
    return downloadFile(*m, ctx, srv.url("/f.bin"), dest(), "r", 2 << 20);
  });
  ASSERT_TRUE(eventually([&] { return srv.requestCount("/f.bin") == 4; }));
  cancel();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto r = fut.get();
  b.release.fire();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorCode::canceled)) << r.error().message();
}

TEST_F(ChunkedTransfer, PauseHoldsEveryWorkerAndResumeReleasesThem) {
  std::string body = patternBody(2 << 20);
  srv.addBody("/f.bin", body, {.blockDelay = 5ms, .blockSize = 16384});
  auto [ctx, cancel] = withCancel(Context());
  auto task = m->tasks().add("r", cancel);
  auto fut = runAsync([&, ctx = ctx] {
    return downloadFile(*m, ctx, srv.url("/f.bin"), dest(), "r", body.size());
  });
  ASSERT_TRUE(eventually([&] { return sizeOf(dest()) > 0; }));
  m->Pause("r");
  // Unpaused the whole file takes about 0.2 s.
  EXPECT_NE(fut.wait_for(1500ms), std::future_status::ready);
  EXPECT_LT(sizeOf(dest()), body.size());
  m->Resume("r");
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(readFile(dest()) == body);
  EXPECT_EQ(ev->statusCount("r", "paused"), 0);  // chunked transfers record no pause
  m->tasks().remove("r", task);
}

// The limit holds for the sum of the chunks however slowly the workers run:
// held-up workers find the rest of the file waiting in their sockets and
// must not pass it all at once when a window starts.
TEST_F(ChunkedTransfer, SpeedLimitHoldsForAllChunksTogether) {
  for (auto slowdown : {0ms, 15ms}) {
    SCOPED_TRACE(slowdown.count());
    Options opts;
    opts.onChunkBlock = [slowdown](int) {
      if (slowdown > 0ms) std::this_thread::sleep_for(slowdown);
    };
    make(1 << 20, opts);  // 1 MiB/s in all
    std::string body = patternBody(2 << 20);
    // Unpaced, the server has the file in the sockets within moments.
    srv.addBody("/f.bin", body, {});
    auto start = std::chrono::steady_clock::now();
    auto r = downloadFile(*m, Context(), srv.url("/f.bin"), dest(), "r", body.size());
    ASSERT_TRUE(r) << r.error().message();
    // 2 MiB at 1 MiB/s, less the last window's burst (0.1 s) and a block per
    // worker still in flight: at least 1.65 s.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_TRUE(readFile(dest()) == body);
  }
}

}  // namespace
}  // namespace vl::download::testing
