/*
 * Exercises a dispatcher that runs posted calls on a small set of worker threads, started on
 * demand and ended when idle. Tests post closures that count in atomics, then poll, drain or
 * destroy the dispatcher and compare the counts. A replaceable startThread lets them refuse
 * threads and watch calls queue up. The closures refer to locals of the test, so a test must see
 * its calls finish before it returns.
 */
#include "common/dispatcher.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace vl {
namespace {

using namespace std::chrono_literals;
using test::eventually;

TEST(Dispatcher, BurstRunsEveryCallOnABoundedSetOfThreadsAwayFromThePoster) {
  Dispatcher d({.maxThreads = 4, .idleTimeout = 100ms});
  const auto poster = std::this_thread::get_id();
  std::atomic<int> ran{0}, onPoster{0}, running{0}, mostAtOnce{0};
  std::atomic<std::size_t> mostThreads{0};
  for (int i = 0; i < 3000; ++i) {
    d.post([&] {
      int now = ++running;
      // Raises the maximum without a lock. A failed exchange reloads `seen`, so the loop ends once
      // this value is stored or another thread has stored one at least as high.
      for (int seen = mostAtOnce; now > seen && !mostAtOnce.compare_exchange_weak(seen, now);) {
      }
      if (std::this_thread::get_id() == poster) ++onPoster;
      if (ran % 500 == 0) std::this_thread::sleep_for(2ms);  // let a backlog build up
      --running;
      ++ran;
    });
    mostThreads = std::max(mostThreads.load(), d.threads());
  }
  // `ran` is raised last in each call, so at 3000 the other counters are final.
  ASSERT_TRUE(eventually([&] { return ran == 3000; }));
  EXPECT_EQ(onPoster, 0);
  EXPECT_LE(mostThreads, 4u);
  EXPECT_LE(mostAtOnce, 4);
  // Idle workers end.
  EXPECT_TRUE(eventually([&] { return d.threads() == 0; }));
  // And the dispatcher starts again afterwards.
  std::atomic<bool> again{false};
  d.post([&] { again = true; });
  EXPECT_TRUE(eventually([&] { return again.load(); }));
}

TEST(Dispatcher, SlowCallDoesNotHoldBackTheOthers) {
  // One of the two workers is blocked by the first call, so all 100 quick ones must pass through
  // the other.
  Dispatcher d({.maxThreads = 2});
  Signal release;
  std::atomic<int> quick{0};
  d.post([&] { release.waitFor(60s); });
  for (int i = 0; i < 100; ++i) d.post([&] { ++quick; });
  EXPECT_TRUE(eventually([&] { return quick == 100; }));
  // The destructor waits for running calls; without this the test would hang for up to 60 s.
  release.fire();
}

TEST(Dispatcher, ThrowingCallIsLoggedAndTheWorkerGoesOn) {
  test::LogCapture log;
  // With a single worker the second call runs only if the exception did not stop the processing.
  Dispatcher d({.maxThreads = 1, .logPrefix = "[Test]"});
  std::atomic<bool> after{false};
  d.post([] { throw std::runtime_error("boom"); });
  d.post([&] { after = true; });
  EXPECT_TRUE(eventually([&] { return after.load(); }));
  EXPECT_EQ(log.count("[Test] Callback failed: boom"), 1);
}

TEST(Dispatcher, RefusedThreadsQueueCallsUntilAWorkerCanRun) {
  test::LogCapture log;
  std::atomic<bool> refuse{true};
  std::atomic<int> starts{0};
  // The long idle timeout keeps a started worker alive through the last phase, where new threads
  // are refused again.
  Dispatcher d({.maxThreads = 4,
                .idleTimeout = 60s,
                .logPrefix = "[Test]",
                .startThread = [&](std::function<void()> fn) -> Result<std::thread> {
                  if (refuse) return fail("cannot start thread: Resource temporarily unavailable");
                  ++starts;
                  return startThread(std::move(fn));
                }});
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) d.post([&] { ++ran; });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(d.threads(), 0u);
  // The first post finds one call waiting and logs it; the nine refusals after it must not repeat
  // this message.
  EXPECT_EQ(log.count("[Test] cannot start thread: Resource temporarily unavailable; 1 call(s) "
                      "wait for the next one"),
            1);

  refuse = false;
  // Queued calls wait for another post to try a thread again. This one brings the total to 10 + 1
  // = 11, and the later hundred to 111.
  d.post([&] { ++ran; });
  EXPECT_TRUE(eventually([&] { return ran == 11; }));

  // With one worker alive, refusals only slow things down.
  refuse = true;
  for (int i = 0; i < 100; ++i) d.post([&] { ++ran; });
  EXPECT_TRUE(eventually([&] { return ran == 111; }));
  EXPECT_GE(starts, 1);
}

TEST(Dispatcher, DrainWaitsForEveryCallAndRunsWhatNoWorkerCanTake) {
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "threads refused" : "threads started");
    Dispatcher d({.maxThreads = 2,
                  .startThread = [&](std::function<void()> fn) -> Result<std::thread> {
                    if (refuse) return fail("cannot start thread: refused");
                    return startThread(std::move(fn));
                  }});
    std::atomic<int> ran{0};
    for (int i = 0; i < 20; ++i) {
      d.post([&] {
        std::this_thread::sleep_for(1ms);
        ++ran;
      });
    }
    // With threads refused there is no worker at all, so drain() has to run the calls itself. The
    // count is checked without polling because drain() may return only when all 20 are done.
    d.drain();
    EXPECT_EQ(ran, 20);
  }
}

TEST(Dispatcher, DestructionWaitsForRunningCallsAndDropsQueuedOnes) {
  std::atomic<bool> finished{false};
  std::atomic<int> queuedRan{0};
  Signal started;
  {
    Dispatcher d({.maxThreads = 1});
    d.post([&] {
      started.fire();
      std::this_thread::sleep_for(100ms);
      finished = true;
    });
    for (int i = 0; i < 5; ++i) d.post([&] { ++queuedRan; });
    // Without this wait the block could end while the first call is still queued, and it would be
    // dropped like the others. The five behind it stay queued because the only worker sleeps for
    // 100 ms.
    ASSERT_TRUE(started.waitFor(30s));
  }
  EXPECT_TRUE(finished);
  EXPECT_EQ(queuedRan, 0);
}

}  // namespace
}  // namespace vl
