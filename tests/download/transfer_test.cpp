/*
 * Runs single transfers against a local HTTP server and compares what ends up on disk with what
 * the server was asked, what the manager reported and what was logged. The fixture tests register
 * a body with a chosen server behaviour, often put a partial file at the destination, call
 * downloadFile and then check the file byte for byte. Tests that must act in mid-transfer run the
 * call on a second thread, wait until bytes show up on disk, and then pause or cancel. One plain
 * test checks how resource URLs are mapped before a transfer.
 */
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "common/sha256.hpp"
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

// Members are destroyed in reverse order, so the manager goes before the server and the temp
// directory it works with. Keep dir and srv declared ahead of m.
class SingleTransfer : public ::testing::Test {
 protected:
  void SetUp() override { make(0, {}); }
  // A test may call this again to swap in a manager with other options over the same root. ev is
  // replaced too, so events of the first manager stay in the old collector. A failed ASSERT here
  // leaves make, not a test body that called it.
  void make(std::int64_t speedLimit, Options opts) {
    m = makeManager(dir.path(), speedLimit, std::move(opts));
    ASSERT_TRUE(m);
    ev = watch(*m);
  }
  // Two folder levels that do not exist at first, so a test that plants a partial file has to
  // create the parent itself.
  fs::path dest() const { return dir / "models" / "sub" / "file.bin"; }

  TempDir dir;
  TestHttpServer srv;
  std::unique_ptr<DownloadManager> m;
  std::shared_ptr<Events> ev;
};

TEST(ResolveURL, MapsHubSchemesAndRejectsOthers) {
  TempDir dir;
  Options opts;
  opts.huggingFaceEndpoint = "https://hf.example";
  opts.modelScopeEndpoint = "https://ms.example";
  auto m = makeManager(dir.path(), 0, opts);
  ASSERT_TRUE(m);
  struct Case {
    std::string in;
    std::string out;  // empty: an error is expected
  };
  const Case cases[] = {
      {"huggingface://a/b", "https://hf.example/a/b/resolve/main/"},
      {"huggingface://org/model/file name.bin", "https://hf.example/org/model/file name.bin/resolve/main/"},
      {"modelscope://a/b", "https://ms.example/models/a/b/resolve/master/"},
      {"http://h/x?y=1", "http://h/x?y=1"},
      {"https://h/x", "https://h/x"},
      {"HTTP://h/x", ""},
      {"HuggingFace://a/b", ""},
      {"ftp://h/x", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto r = resolveURL(c.in, m->options());
    if (c.out.empty()) {
      ASSERT_FALSE(r) << c.in;
      // The error quotes the input unchanged, so for the empty input the message ends right after
      // the colon and space.
      EXPECT_EQ(r.error().message(), "unsupported URL protocol: " + c.in);
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.out);
    }
  }
}

TEST_F(SingleTransfer, FreshDownloadCreatesDirsAndSendsNoRange) {
  std::string body = patternBody(1 << 20);
  srv.addBody("/f.bin", body);
  fs::create_directories(dest().parent_path());
  writeFile(dest(), "");  // an empty file is not resumed
  LogCapture cap;
  auto r = downloadFile(*m, Context(), srv.url("/f.bin"), dest(), "r", 0);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(readFile(dest()), body);
  auto reqs = srv.requests("/f.bin");
  // Stops the test before reqs[0] could be read out of range, and shows that the transfer needs no
  // probing request beforehand.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].header("Range"));
  EXPECT_EQ(cap.countContaining("resuming"), 0);

  // A missing parent directory is created.
  fs::path deep = dir / "a" / "b" / "c.bin";
  ASSERT_TRUE(downloadFile(*m, Context(), srv.url("/f.bin"), deep, "r2", 0));
  EXPECT_EQ(readFile(deep), body);
}

TEST_F(SingleTransfer, ResumeAppendsAndReportsOffsetInProgressButNotInSpeed) {
  Options opts;
  opts.progressInterval = 100ms;
  make(0, opts);
  // The file lacks 327680 of 4194304 bytes. At 16384 bytes per block that is 20 blocks with a 20
  // ms delay each, about 400 ms, which leaves room for several reports at a 100 ms interval.
  const std::size_t total = 4 << 20, partial = total - 320 * 1024;
  std::string body = patternBody(total);
  srv.addBody("/f.bin", body, {.blockDelay = 20ms, .blockSize = 16384});
  fs::create_directories(dest().parent_path());
  writeFile(dest(), body.substr(0, partial));
  LogCapture cap;

  auto r = downloadFile(*m, Context(), srv.url("/f.bin"), dest(), "r", total);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(readFile(dest()), body);
  EXPECT_EQ(cap.count(fmt::format("[Download] r resuming from {} bytes", partial)), 1);
  EXPECT_EQ(srv.requests("/f.bin").at(0).header("Range"), fmt::format("bytes={}-", partial));

  // Callbacks arrive on other threads, so the first event may be recorded after downloadFile has
  // already returned.
  ASSERT_TRUE(eventually([&] { return !ev->progressCopy().empty(); }));
  for (const ProgressEvent& e : ev->progressCopy()) {
    EXPECT_EQ(e.ResourceID, "r");
    EXPECT_EQ(e.Status, "downloading");
    EXPECT_GT(e.DownloadedB, static_cast<std::int64_t>(partial));
    EXPECT_EQ(e.TotalB, static_cast<std::int64_t>(total));
    // The resumed offset counts towards the percentage: with half of the missing bytes received,
    // 4030464 of 4194304 gives 96.09375.
    EXPECT_DOUBLE_EQ(e.ProgressPct, static_cast<double>(e.DownloadedB) / total * 100);
    // A report comes only after the interval, so a speed that counts only
    // this call's bytes cannot exceed them per interval; counting the
    // resumed offset would.
    double received = static_cast<double>(e.DownloadedB - static_cast<std::int64_t>(partial));
    // For that same halfway event the bound is 163840 / 0.1 = 1638400 bytes per second. Dividing
    // the full 4030464 by even 0.2 s would give about 20 million and fail.
    EXPECT_LE(e.SpeedBps, received / 0.1);
  }
  auto rec = m->state().getResource("r");
  ASSERT_TRUE(rec);
  // downloadFile alone does not mark the resource as completed; after success the record still
  // says downloading.
  EXPECT_EQ(rec->Status, "downloading");
  EXPECT_GT(rec->DownloadedBytes, static_cast<std::int64_t>(partial));
}

TEST_F(SingleTransfer, ServerIgnoringRangeRestartsFromZero) {
  std::string body = patternBody(300000);
  srv.addBody("/f.bin", body, {.ignoreRange = true});
  fs::create_directories(dest().parent_path());
  // Without truncation the last 200000 'x' bytes would survive behind the new 300000-byte body.
  writeFile(dest(), std::string(500000, 'x'));  // longer than the body: must be truncated
  LogCapture cap;
  ASSERT_TRUE(downloadFile(*m, Context(), srv.url("/f.bin"), dest(), "r", 0));
  EXPECT_EQ(readFile(dest()), body);
  // The offset comes from the size on disk even when that exceeds the body, so the range is still
  // requested and the restart follows from the server's answer.
  EXPECT_EQ(srv.requests("/f.bin").at(0).header("Range"), "bytes=500000-");
  EXPECT_EQ(cap.count("[Download] r server doesn't support resume, restarting from beginning"), 1);
}

// The digest handed back must be that of the file's bytes, whichever way
// they got there, and is only handed back for a complete file.
TEST_F(SingleTransfer, WrittenDigestIsTheDigestOfTheFile) {
  const std::string body = patternBody(600000);
  std::string corrupt = body.substr(0, 250000);
  // Changes one byte and keeps the length, so the resume offset is the same as for the intact
  // prefix.
  corrupt[1234] ^= 0x5a;
  struct Case {
    std::string name;
    std::string partial;  // file content before the attempt
    test::Behavior behavior;
    bool complete;  // the attempt succeeds
  };
  const Case cases[] = {
      {"fresh", "", {}, true},
      {"resumed: the prefix on disk is read back", body.substr(0, 250000), {}, true},
      {"resumed over a corrupt prefix", corrupt, {}, true},
      {"server ignores the range: written again from 0", std::string(700000, 'x'),
       {.ignoreRange = true}, true},
      {"cut short", "", {.cutAfter = 300000}, false},
  };
  for (const auto& c : cases) {
    srv.addBody("/f.bin", body, c.behavior);
    fs::create_directories(dest().parent_path());
    writeFile(dest(), c.partial);
    // Starts with a value so that the cut-short case proves a failed attempt clears the output
    // instead of leaving an old digest behind.
    std::optional<std::string> digest = "stale";
    auto r = downloadFile(*m, Context(), srv.url("/f.bin"), dest(), "r", 0, &digest);
    ASSERT_EQ(r.has_value(), c.complete) << c.name;
    if (!c.complete) {
      EXPECT_FALSE(digest) << c.name;
      continue;
    }
    ASSERT_TRUE(digest) << c.name;
    auto onDisk = sha256File(dest());
    ASSERT_TRUE(onDisk);
    // Compared with the file rather than with body: over the corrupt prefix the two differ, and
    // the digest has to describe the bytes really on disk for a caller to notice the damage.
    EXPECT_EQ(*digest, *onDisk) << c.name;
  }
}

TEST_F(SingleTransfer, RejectedStatusesLeaveTheFileUntouched) {
  struct Case {
    std::string partial;  // file content before the attempt
    test::Behavior behavior;
    std::string error;
  };
  std::string body = patternBody(100000);
  // In the last row the client holds 1000 bytes and asks for the rest, but the reply claims to
  // start at 0. Appending it would put the data at the wrong offset, so the transfer must fail
  // before it writes.
  const Case cases[] = {
      {"", {.status = 206}, "HTTP 206"},  // 206 to a request without Range
      {"", {.status = 404}, "HTTP 404"},
      {"abc", {.status = 500}, "HTTP 500"},
      {body.substr(0, 1000), {.wrongRangeStart = 0},
       "unexpected Content-Range bytes 0-98999/100000 for offset 1000"},
  };
  for (const auto& c : cases) {
    srv.addBody("/f.bin", body, c.behavior);
    fs::create_directories(dest().parent_path());
    writeFile(dest(), c.partial);
    auto r = downloadFile(*m, Context(), srv.url("/f.bin"), dest(), "r", 0);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(readFile(dest()), c.partial) << c.error;
  }
  // A file that was absent stays absent.
  fs::remove(dest());
  // The rows with empty content cannot show this, since there the file already existed with no
  // bytes in it.
  srv.addBody("/f.bin", body, {.status = 503});
  ASSERT_FALSE(downloadFile(*m, Context(), srv.url("/f.bin"), dest(), "r", 0));
  EXPECT_FALSE(fs::exists(dest()));
}

TEST_F(SingleTransfer, RedirectKeepsRange) {
  std::string body = patternBody(200000);
  srv.addBody("/real.bin", body);
  srv.setBehavior("/old.bin", {.redirectTo = "/real.bin"});
  fs::create_directories(dest().parent_path());
  writeFile(dest(), body.substr(0, 12345));
  ASSERT_TRUE(downloadFile(*m, Context(), srv.url("/old.bin"), dest(), "r", 0));
  EXPECT_EQ(readFile(dest()), body);
  // The second request must carry the same offset as the first. The header is checked at the
  // redirect's target because a full reply would also produce the right file.
  EXPECT_EQ(srv.requests("/real.bin").at(0).header("Range"), "bytes=12345-");
}

TEST_F(SingleTransfer, CutBodyLeavesPartialFileForTheNextAttempt) {
  std::string body = patternBody(1 << 20);
  srv.addBody("/f.bin", body, {.cutAfter = 300000});
  auto r = downloadFile(*m, Context(), srv.url("/f.bin"), dest(), "r", 0);
  ASSERT_FALSE(r);
  // The bytes received before the cut must have reached the disk by the time the error is
  // returned, because the next attempt takes its offset from the file size.
  EXPECT_EQ(readFile(dest()), body.substr(0, 300000));

  srv.setBehavior("/f.bin", {});
  LogCapture cap;
  ASSERT_TRUE(downloadFile(*m, Context(), srv.url("/f.bin"), dest(), "r", 0));
  EXPECT_EQ(readFile(dest()), body);
  // The content check passes after a restart from zero as well; this line proves that the second
  // attempt continued from the kept bytes.
  EXPECT_EQ(cap.count("[Download] r resuming from 300000 bytes"), 1);
}

TEST_F(SingleTransfer, UnknownSizeReportsMebibytesCappedBelowCompletion) {
  Options opts;
  opts.progressInterval = 1ms;
  make(0, opts);
  std::string body = patternBody(3 << 20);
  srv.addBody("/f.bin", body, {.noContentLength = true, .blockDelay = 2ms});
  ASSERT_TRUE(downloadFile(*m, Context(), srv.url("/f.bin"), dest(), "r", 0));
  EXPECT_EQ(readFile(dest()), body);
  ASSERT_TRUE(eventually([&] { return !ev->progressCopy().empty(); }));
  for (const ProgressEvent& e : ev->progressCopy()) {
    EXPECT_EQ(e.TotalB, 0);
    // With no total to divide by, the figure is the number of MiB received: 1572864 bytes give
    // 1.5, and anything from 99 MiB up gives 99.
    EXPECT_DOUBLE_EQ(e.ProgressPct, std::min(e.DownloadedB / 1048576.0, 99.0));
  }
}

TEST_F(SingleTransfer, CancellationEndsAStalledRead) {
  // Kept in a variable so that the stalled reply can be let go after the client has returned.
  // Firing release earlier would leave it open whether the cancel ended the read.
  test::Behavior b{.stallAfter = 65536};
  srv.addBody("/f.bin", patternBody(1 << 20), b);
  auto [ctx, cancel] = withCancel(Context());
  // The init capture gives the thread its own copy of the context; the rest is captured by
  // reference and must outlive the future.
  auto fut = runAsync([&, ctx = ctx] {
    return downloadFile(*m, ctx, srv.url("/f.bin"), dest(), "r", 0);
  });
  // At exactly 65536 bytes all that the server sends before the stall is written, so the cancel
  // meets a transfer waiting for data.
  ASSERT_TRUE(eventually([&] { return sizeOf(dest()) == 65536; }));
  cancel();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto r = fut.get();
  b.release.fire();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorCode::canceled)) << r.error().message();
  EXPECT_EQ(sizeOf(dest()), 65536u);
}

TEST_F(SingleTransfer, PauseHoldsTheTransferUntilResume) {
  std::string body = patternBody(1 << 20);
  // 64 blocks with a 5 ms delay each take about 320 ms, long enough for the pause to land before
  // the body is complete.
  srv.addBody("/f.bin", body, {.blockDelay = 5ms, .blockSize = 16384});
  auto [ctx, cancel] = withCancel(Context());
  // downloadFile is called directly here, so the test registers the task itself under the id that
  // Pause and Resume use, and removes it at the end with the returned handle.
  auto task = m->tasks().add("r", cancel);
  LogCapture cap;
  auto fut = runAsync([&, ctx = ctx] {
    return downloadFile(*m, ctx, srv.url("/f.bin"), dest(), "r", body.size());
  });
  ASSERT_TRUE(eventually([&] { return sizeOf(dest()) > 0; }));
  m->Pause("r");
  m->Pause("r");  // a second pause changes nothing
  ASSERT_TRUE(ev->waitStatus("r", "paused"));
  // Read after the paused status has arrived; right after Pause the block in flight could still
  // make the file grow.
  auto held = sizeOf(dest());
  EXPECT_LT(held, body.size());
  EXPECT_NE(fut.wait_for(300ms), std::future_status::ready);
  EXPECT_EQ(sizeOf(dest()), held);  // nothing is read while paused
  auto rec = m->state().getResource("r");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Status, "paused");
  EXPECT_EQ(rec->DownloadedBytes, static_cast<std::int64_t>(held));
  EXPECT_EQ(rec->SpeedBps, 0);

  m->Resume("r");
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(readFile(dest()), body);
  // Two Pause calls must yield a single status event, and likewise one waiting line in the log.
  EXPECT_EQ(ev->statusCount("r", "paused"), 1);
  EXPECT_EQ(cap.count("[Download] r waiting for resume..."), 1);
  EXPECT_EQ(cap.count("[Download] r resuming download..."), 1);
  m->tasks().remove("r", task);
}

TEST_F(SingleTransfer, CancellationWhilePausedReturnsTheContextError) {
  srv.addBody("/f.bin", patternBody(1 << 20), {.blockDelay = 5ms, .blockSize = 16384});
  auto [ctx, cancel] = withCancel(Context());
  auto task = m->tasks().add("r", cancel);
  auto fut = runAsync([&, ctx = ctx] {
    return downloadFile(*m, ctx, srv.url("/f.bin"), dest(), "r", 0);
  });
  ASSERT_TRUE(eventually([&] { return sizeOf(dest()) > 0; }));
  m->Pause("r");
  // Cancelling before this status arrives could end an ordinary read instead of the wait for
  // resume.
  ASSERT_TRUE(ev->waitStatus("r", "paused"));
  cancel();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
  m->tasks().remove("r", task);
}

TEST_F(SingleTransfer, SpeedLimitHoldsTheRate) {
  make(2 << 20, {});  // 2 MiB/s
  std::string body = patternBody(1 << 20);
  srv.addBody("/f.bin", body);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(downloadFile(*m, Context(), srv.url("/f.bin"), dest(), "r", 0));
  // 1 MiB at 2 MiB/s takes 500 ms; the bound leaves 100 ms of slack. There is no upper bound, so a
  // slow machine does not fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  EXPECT_EQ(readFile(dest()), body);
}

TEST_F(SingleTransfer, CancellationCutsAPacingSleepShort) {
  // 65536 bytes at 1024 per second come to 64 s, far beyond the 10 s wait below, so the test
  // passes only if the cancel interrupts the sleep.
  make(1024, {});  // a 64 KiB block sleeps about a minute
  srv.addBody("/f.bin", patternBody(1 << 20));
  auto [ctx, cancel] = withCancel(Context());
  auto fut = runAsync([&, ctx = ctx] {
    return downloadFile(*m, ctx, srv.url("/f.bin"), dest(), "r", 0);
  });
  ASSERT_TRUE(eventually([&] { return sizeOf(dest()) > 0; }));
  cancel();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorCode::canceled));
}

}  // namespace
}  // namespace vl::download::testing
