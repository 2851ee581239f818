/*
 * Checks how SmartThrottler turns byte counters into an activity rate, a level and a speed limit.
 * Most tests drive it through Feed, which moves a manual clock and a byte total and then runs one
 * checkAndAdjust, so rates and cooldown times are exact. Two tests run the real loop with Start
 * and Stop instead. A rate needs two samples, so the hand-driven tests begin with a pass that only
 * sets the baseline.
 */
#include "network/throttler.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace vl::network {
namespace {

using namespace std::chrono_literals;
using test::eventually;

constexpr std::int64_t MiB = 1024 * 1024;

// Counters and a clock the test moves by hand.
struct Feed {
  std::mutex mu;
  std::int64_t bytes = 0;
  // The clock's epoch, as on a machine booted a moment ago.
  Clock::time_point now{};

  // The returned functions point back to this Feed, so it must outlive the throttler; the tests
  // declare it first.
  ThrottlerOptions options() {
    ThrottlerOptions o;
    // Splits the total in two parts that always add up to it, such as 5 into 1 and 4, so a right
    // rate shows that both directions are summed.
    o.counters = [this] {
      std::lock_guard lock(mu);
      return std::pair<std::int64_t, std::int64_t>{bytes / 4, bytes - bytes / 4};
    };
    o.now = [this] {
      std::lock_guard lock(mu);
      return now;
    };
    return o;
  }
  // Moves `rate` bytes per second for `d`, then runs one pass.
  void pass(SmartThrottler& t, std::int64_t rate, Clock::duration d = 1s) {
    {
      std::lock_guard lock(mu);
      // A rate of 1 MiB for 100 ms adds 104857 bytes, the fraction being cut off.
      bytes += static_cast<std::int64_t>(rate * std::chrono::duration<double>(d).count());
      now += d;
    }
    // Must run after the lock is released: the throttler calls back into counters and now, which
    // take the same mutex.
    t.checkAndAdjust();
  }
};

// Collects change calls under a lock, since they may arrive on another thread than the one reading
// them.
struct Changes {
  std::mutex mu;
  std::vector<std::pair<ThrottleLevel, std::int64_t>> seen;
  void attach(SmartThrottler& t) {
    t.SetOnThrottleChange([this](ThrottleLevel l, std::int64_t limit) {
      std::lock_guard lock(mu);
      seen.emplace_back(l, limit);
    });
  }
  std::vector<std::pair<ThrottleLevel, std::int64_t>> get() {
    std::lock_guard lock(mu);
    return seen;
  }
};

TEST(ThrottleLevel, Names) {
  EXPECT_EQ(String(ThrottleLevel::None), "none");
  EXPECT_EQ(String(ThrottleLevel::Light), "light");
  EXPECT_EQ(String(ThrottleLevel::Medium), "medium");
  EXPECT_EQ(String(ThrottleLevel::Heavy), "heavy");
  EXPECT_EQ(String(static_cast<ThrottleLevel>(7)), "unknown");
  EXPECT_EQ(String(static_cast<ThrottleLevel>(-1)), "unknown");
}

// The thresholds are 5 MiB, 2 MiB and 500 KiB per second, and the limits for light, medium and
// heavy are 10, 5 and 2 MiB per second: the busier the machine, the lower the limit.
TEST(Throttler, DefaultConfig) {
  auto c = DefaultThrottleConfig();
  EXPECT_EQ(c.HighActivityThreshold, 5242880);
  EXPECT_EQ(c.MediumActivityThreshold, 2097152);
  EXPECT_EQ(c.LowActivityThreshold, 512000);
  EXPECT_EQ(c.NoneSpeedLimit, 0);
  EXPECT_EQ(c.LightSpeedLimit, 10485760);
  EXPECT_EQ(c.MediumSpeedLimit, 5242880);
  EXPECT_EQ(c.HeavySpeedLimit, 2097152);
  EXPECT_EQ(c.CooldownPeriod, 5s);
}

TEST(Throttler, ThresholdsAreStrict) {
  const std::pair<std::int64_t, ThrottleLevel> cases[] = {
      {0, ThrottleLevel::None},           {512000, ThrottleLevel::None},
      {512001, ThrottleLevel::Light},     {2097152, ThrottleLevel::Light},
      {2097153, ThrottleLevel::Medium},   {5242880, ThrottleLevel::Medium},
      {5242881, ThrottleLevel::Heavy},    {-1000, ThrottleLevel::None},  // a counter went down
  };
  // Indexed by the level's numeric value, so the order must follow none, light, medium, heavy.
  const std::int64_t limits[] = {0, 10485760, 5242880, 2097152};
  for (auto [rate, want] : cases) {
    SCOPED_TRACE(rate);
    Feed f;
    // Starts the counter high enough that the drop ends at zero: from 1000 to 0 in one second is a
    // rate of -1000.
    if (rate < 0) f.bytes = -rate;
    SmartThrottler t(DefaultThrottleConfig(), f.options());
    f.pass(t, 0);  // the baseline sample
    f.pass(t, rate);
    EXPECT_EQ(t.GetActivityRate(), rate);
    EXPECT_EQ(t.GetLevel(), want);
    EXPECT_EQ(t.GetSpeedLimit(), limits[static_cast<int>(want)]);
  }
}

TEST(Throttler, JumpToHeavyAtOnceThenCooldownHoldsTheReturn) {
  Feed f;
  SmartThrottler t(DefaultThrottleConfig(), f.options());
  Changes ch;
  ch.attach(t);
  f.pass(t, 0);

  testing::internal::CaptureStdout();
  // The clock stands 2 s after its epoch, less than the 5 s cooldown. The change still goes
  // through, so having had no change yet must not count as a change at time zero.
  f.pass(t, 6 * MiB);  // the change at t
  EXPECT_EQ(t.GetLevel(), ThrottleLevel::Heavy);
  EXPECT_EQ(t.GetSpeedLimit(), 2097152);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[Throttler] Level changed: none -> heavy (speed limit: 2097152 bytes/s)\n");

  f.pass(t, 0, 3s);  // t + 3 s: none is computed but held back
  EXPECT_EQ(t.GetLevel(), ThrottleLevel::Heavy);
  f.pass(t, 0, 1999ms);  // t + 4.999 s: still within the cooldown
  EXPECT_EQ(t.GetLevel(), ThrottleLevel::Heavy);
  testing::internal::CaptureStdout();
  f.pass(t, 0, 1ms);  // t + 5 s: applied at the first pass after the cooldown
  EXPECT_EQ(t.GetLevel(), ThrottleLevel::None);
  EXPECT_EQ(t.GetSpeedLimit(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[Throttler] Level changed: heavy -> none (speed limit: 0 bytes/s)\n");

  ASSERT_TRUE(eventually([&] { return ch.get().size() == 2; }));
  auto seen = ch.get();
  // The order of the calls is not relied on; sorting puts none before heavy.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::pair<ThrottleLevel, std::int64_t>>{
                      {ThrottleLevel::None, 0}, {ThrottleLevel::Heavy, 2097152}}));
}

// The level is worked out anew on each pass and a held-back one is not stored. At 6 s after the
// change the cooldown is over, but 3 MiB/s is medium again, so the earlier none has no effect.
TEST(Throttler, HeldBackChangeIsDroppedWhenTheRateReturns) {
  Feed f;
  SmartThrottler t(DefaultThrottleConfig(), f.options());
  f.pass(t, 0);
  f.pass(t, 3 * MiB);  // medium
  f.pass(t, 0, 2s);    // none, held back
  f.pass(t, 3 * MiB, 4s);  // past the cooldown, but medium again: nothing to do
  EXPECT_EQ(t.GetLevel(), ThrottleLevel::Medium);
  EXPECT_EQ(t.GetSpeedLimit(), 5242880);
}

TEST(Throttler, ZeroCountersNeverLeaveNone) {
  Changes ch;
  ThrottlerOptions o;
  // No counters are set, so the loop runs on the defaults and must find no activity in some thirty
  // passes.
  o.sampleInterval = 5ms;
  SmartThrottler t(DefaultThrottleConfig(), o);
  ch.attach(t);
  testing::internal::CaptureStdout();
  t.Start();
  std::this_thread::sleep_for(150ms);
  t.Stop();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(t.GetLevel(), ThrottleLevel::None);
  EXPECT_EQ(t.GetSpeedLimit(), 0);
  EXPECT_TRUE(ch.get().empty());
}

TEST(Throttler, LoopSamplesRealTimeAndCallsBack) {
  // A counter that grows by 64 MiB per sample: heavy at any pace of passes
  // slower than 12 per second, and the loop runs at most 50.
  std::atomic<std::int64_t> bytes{0};
  ThrottlerOptions o;
  o.sampleInterval = 20ms;
  // Adding returns the new total, so every sample shows growth. At 20 ms a pass the rate is about
  // 3200 MiB/s, far above the heavy threshold.
  o.counters = [&] { return std::pair<std::int64_t, std::int64_t>{0, bytes += 64 * MiB}; };
  SmartThrottler t(DefaultThrottleConfig(), o);
  Changes ch;
  ch.attach(t);
  testing::internal::CaptureStdout();
  t.Start();
  EXPECT_TRUE(eventually([&] { return !ch.get().empty(); }));
  t.Stop();
  (void)testing::internal::GetCapturedStdout();
  ASSERT_FALSE(ch.get().empty());
  EXPECT_EQ(ch.get()[0], (std::pair<ThrottleLevel, std::int64_t>{ThrottleLevel::Heavy, 2097152}));
}

TEST(Throttler, ResetReturnsToNoneWithoutCooldown) {
  Feed f;
  SmartThrottler t(DefaultThrottleConfig(), f.options());
  f.pass(t, 0);
  f.pass(t, 6 * MiB);
  // Clears the level, the limit and the running cooldown together. The next pass measures 104857
  // bytes in 0.1 s, about 1 MiB/s, which lies between the light and medium thresholds.
  t.Reset();
  EXPECT_EQ(t.GetLevel(), ThrottleLevel::None);
  EXPECT_EQ(t.GetSpeedLimit(), 0);
  f.pass(t, 1 * MiB, 100ms);  // within 5 s of the last change, yet applied
  EXPECT_EQ(t.GetLevel(), ThrottleLevel::Light);
}

}  // namespace
}  // namespace vl::network
