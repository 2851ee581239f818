#include <gtest/gtest.h>

#include "download/manager.hpp"
#include "download/speed.hpp"
#include "support/support.hpp"

namespace vl::download {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::TempDir;
using test::writeFile;

TEST(SpeedLimit, EffectiveLimitRules) {
  struct Case {
    std::int64_t staticLimit;
    std::optional<std::int64_t> dynamicLimit;  // none: never set
    std::int64_t want;
  };
  const Case cases[] = {
      {0, std::nullopt, 0},     {100, std::nullopt, 100}, {-1, std::nullopt, -1},
      {100, 50, 50},            {100, 500, 500},          {0, 200, 200},
      {100, 0, 100},            {100, -5, 100},           {-1, 0, -1},
  };
  TempDir dir;
  writeFile(dir / "manifest.json", "{}");
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.staticLimit << " / "
                                    << (c.dynamicLimit ? std::to_string(*c.dynamicLimit) : "-"));
    auto dm = DownloadManager::NewDownloadManager(dir / "manifest.json", dir / "state.json",
                                                  dir.path(), c.staticLimit);
    ASSERT_TRUE(dm);
    if (c.dynamicLimit) (*dm)->SetDynamicSpeedLimit(*c.dynamicLimit);
    EXPECT_EQ((*dm)->GetEffectiveSpeedLimit(), c.want);
  }
}

TEST(SpeedLimit, DynamicLimitCanBeLiftedAgain) {
  TempDir dir;
  writeFile(dir / "manifest.json", "{}");
  auto dm = DownloadManager::NewDownloadManager(dir / "manifest.json", dir / "state.json",
                                                dir.path(), 1000);
  ASSERT_TRUE(dm);
  LogCapture cap;
  (*dm)->SetDynamicSpeedLimit(50);
  EXPECT_EQ((*dm)->GetEffectiveSpeedLimit(), 50);
  (*dm)->SetDynamicSpeedLimit(0);
  EXPECT_EQ((*dm)->GetEffectiveSpeedLimit(), 1000);
  EXPECT_EQ(cap.lines(),
            (std::vector<std::string>{"[DownloadManager] Dynamic speed limit set to: 50 bytes/s",
                                      "[DownloadManager] Dynamic speed limit set to: 0 bytes/s"}));
}

// The pacing step against a fake clock. `age` is how long the window has
// been open when a block of n bytes arrives; `restart` says whether the
// window starts over (at the end of the sleep, with no bytes).
TEST(Pacing, DelayArithmetic) {
  struct Case {
    const char* name;
    Clock::duration minAge;
    std::int64_t limit;
    std::int64_t priorBytes;
    Clock::duration age;
    std::int64_t n;
    Clock::duration wantDelay;
    bool restart;
    std::int64_t wantBytes;  // when not restarted
  };
  const auto single = 0ns;
  const auto chunked = 100ms;
  const Case cases[] = {
      {"no limit: nothing counted", single, 0, 10, 5s, 65536, 0ns, false, 10},
      {"negative limit: nothing counted", single, -5, 10, 5s, 65536, 0ns, false, 10},
      {"no time yet: counted, no sleep", single, 1000, 0, 0ns, 65536, 0ns, false, 65536},
      {"microseconds in: nearly n/limit", single, 1024, 0, 1us, 65536, 64s, true, 0},
      {"within allowance", single, 100000, 0, 1s, 65536, 0ns, false, 65536},
      {"exactly the allowance", single, 65536, 0, 1s, 65536, 0ns, false, 65536},
      {"earlier bytes count", single, 1000, 2000, 1500ms, 500, 1s, true, 0},
      {"allowance and pause cut toward zero", single, 1002, 0, 250ms, 251, 998003ns, true, 0},
      {"excess too small to sleep still restarts", single, 2000000000, 2000000000, 1s, 1, 0ns,
       true, 0},
      {"huge limit over a long window", single, std::int64_t{1} << 62, 0, 1000s, 65536, 0ns,
       false, 65536},
      {"chunked: no limit", chunked, 0, 0, 5s, 65536, 0ns, false, 0},
      {"chunked: young window within its burst", chunked, 1000000, 0, 50ms, 65536, 0ns, false,
       65536},
      {"chunked: exactly the minimum age and burst", chunked, 1000, 0, 100ms, 100, 0ns, false,
       100},
      {"chunked: young window past its burst pays it all", chunked, 1000, 0, 50ms, 1000, 950ms,
       true, 0},
      {"chunked: backlog at a window's start", chunked, 1000, 0, 0ns, 1000000, 1000s, true, 0},
      {"chunked: past the minimum age", chunked, 1000, 1000, 125ms, 125, 1s, true, 0},
      {"chunked: within allowance", chunked, 1000000, 0, 200ms, 65536, 0ns, false, 65536},
  };
  const Clock::time_point start{Clock::duration(1000h)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacingWindow w{start, c.priorBytes};
    const auto now = start + c.age;
    auto delay = pacingDelay(w, c.n, c.limit, c.minAge, now);
    EXPECT_EQ(delay, c.wantDelay);
    if (c.restart) {
      EXPECT_EQ(w.start, now + delay);
      EXPECT_EQ(w.bytes, 0);
    } else {
      EXPECT_EQ(w.start, start);
      EXPECT_EQ(w.bytes, c.wantBytes);
    }
  }
}

// A steady limit: a stream of blocks ends up at the limit, counting the
// time spent reading as well as sleeping.
TEST(Pacing, SteadyStreamKeepsToTheLimit) {
  for (auto minAge : {Clock::duration(0ns), Clock::duration(100ms)}) {
    SCOPED_TRACE(minAge.count());
    const std::int64_t limit = 1 << 20, block = 65536;
    Clock::time_point now{Clock::duration(1h)};
    const auto begin = now;
    PacingWindow w{now, 0};
    std::int64_t total = 0, settledBytes = 0;
    auto settledAt = begin;
    for (int i = 0; i < 160; ++i) {  // 10 MiB
      now += 5ms;                    // time to read the block
      now += pacingDelay(w, block, limit, minAge, now);
      total += block;
      if (w.bytes == 0) {  // the window restarted: everything so far is paid for
        settledBytes = total;
        settledAt = now;
      }
    }
    ASSERT_GT(settledBytes, total / 2);
    auto seconds = std::chrono::duration<double>(settledAt - begin).count();
    EXPECT_NEAR(static_cast<double>(settledBytes) / seconds, static_cast<double>(limit),
                limit * 0.02);
  }
}

// Workers that were held up (slow threads, a backlog in the socket buffers)
// hand in blocks faster than any clock moves. Whatever the pattern, the
// bytes let through by any moment stay within the limit plus one window's
// burst and one block.
TEST(Pacing, BacklogNeverOutrunsTheLimit) {
  const std::int64_t limit = 1 << 20, block = 65536;
  struct Pattern {
    const char* name;
    Clock::duration readTime;  // per block, between sleeps
    int backlogEvery;          // every so many blocks the reader stalls...
    Clock::duration stall;     // ...for this long, then catches up at once
  };
  const Pattern patterns[] = {
      {"everything already buffered", 1us, 0, 0ns},  // a real clock always moves
      {"slow reads", 20ms, 0, 0ns},
      {"stalls then bursts", 1us, 8, 300ms},
      {"slow reads and stalls", 3ms, 5, 250ms},
  };
  for (auto minAge : {Clock::duration(0ns), Clock::duration(100ms)}) {
    for (const auto& p : patterns) {
      SCOPED_TRACE(std::string(p.name) + " minAge=" + std::to_string(minAge.count()));
      // The clock's epoch, as on a machine booted a moment ago.
      Clock::time_point now{};
      PacingWindow w{now, 0};
      const auto burst = static_cast<std::int64_t>(
          std::chrono::duration<double>(minAge).count() * static_cast<double>(limit));
      std::int64_t total = 0;
      for (int i = 1; i <= 320; ++i) {  // 20 MiB
        now += p.readTime;
        if (p.backlogEvery > 0 && i % p.backlogEvery == 0) now += p.stall;
        total += block;
        const auto allowedBefore =
            std::chrono::duration<double>(now - Clock::time_point{}).count() * limit;
        ASSERT_LE(static_cast<double>(total), allowedBefore + burst + block) << "block " << i;
        now += pacingDelay(w, block, limit, minAge, now);
      }
      EXPECT_GE(std::chrono::duration<double>(now - Clock::time_point{}).count(),
                static_cast<double>(total - burst - block) / limit);
    }
  }
}

TEST(Pacing, UnlimitedStretchCountsTowardTheAllowance) {
  const Clock::time_point start{Clock::duration(1h)};
  PacingWindow w{start, 0};
  // Ten seconds without a limit: bytes are not counted, the window stays.
  EXPECT_EQ(pacingDelay(w, 1 << 20, 0, 0ns, start + 10s), 0ns);
  // Then a limit of 1000 B/s: the ten seconds' allowance is used first.
  EXPECT_EQ(pacingDelay(w, 9000, 1000, 0ns, start + 10s), 0ns);
  EXPECT_EQ(pacingDelay(w, 3000, 1000, 0ns, start + 10s), 2s);
  EXPECT_EQ(w.start, start + 12s);
}

}  // namespace
}  // namespace vl::download
