/*
 * Checks cancellation, deadlines, duration text and wrapped errors. A Signal is a one-way latch
 * that threads wait on; a context ends through its cancel function, its deadline or its parent,
 * and exposes that end as a signal and an error. sleepFor and waitSignal join the two, returning
 * early with the context's error. The timing checks use wide margins so that a slow machine does
 * not fail them.
 */
#include "common/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vl {
namespace {

using namespace std::chrono_literals;

TEST(Signal, FiresOnceAndWakesEveryWaiter) {
  Signal s;
  std::atomic<int> woke{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] {
    s.wait();
    ++woke;
  });
  // Nothing has fired yet, so this wait must time out and report false. The second fire() below
  // must change nothing.
  EXPECT_FALSE(s.waitFor(20ms));
  s.fire();
  s.fire();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke, 4);
  EXPECT_TRUE(s.fired());
  EXPECT_TRUE(s.waitFor(0ms));  // stays fired
  Signal fresh;
  EXPECT_FALSE(fresh.fired());
}

TEST(Context, CancelReachesChildrenButNotParents) {
  auto [parent, cancelParent] = withCancel(Context::background());
  auto [child, cancelChild] = withCancel(parent);
  auto [grandchild, cancelGrand] = withCancel(child);
  // Ending the middle of the chain must show below it and not above it.
  cancelChild();
  ASSERT_TRUE(child.err());
  EXPECT_EQ(child.err()->message(), "context canceled");
  EXPECT_TRUE(child.err()->is(ErrorCode::canceled));
  EXPECT_TRUE(grandchild.done());
  EXPECT_FALSE(parent.done());
  cancelParent();
  auto [late, cancelLate] = withCancel(parent);
  EXPECT_TRUE(late.done());  // born under an ended parent
  EXPECT_FALSE(Context::background().done());
}

TEST(Context, DeadlineEndsTheScopeAndItsChildren) {
  auto [ctx, cancel] = withTimeout(Context::background(), 30ms);
  auto [child, cancelChild] = withCancel(ctx);
  EXPECT_FALSE(ctx.done());
  // The child has no deadline of its own; it ends through its parent and reports the parent's
  // reason.
  EXPECT_TRUE(child.doneSignal().waitFor(2s));
  ASSERT_TRUE(ctx.err());
  EXPECT_EQ(ctx.err()->message(), "context deadline exceeded");
  EXPECT_EQ(child.err()->message(), "context deadline exceeded");
  // A later deadline in a child does not outlive the parent's.
  auto [longer, c2] = withTimeout(ctx, 1h);
  EXPECT_TRUE(longer.done());
  // A deadline one second in the past ends the context at creation, without a wait.
  auto [past, c3] = withDeadline(Context::background(), Clock::now() - 1s);
  EXPECT_TRUE(past.err()->is(ErrorCode::deadline_exceeded));
}

TEST(Context, SleepEndsAtOnceOnCancel) {
  auto [ctx, cancel] = withCancel(Context::background());
  // An undisturbed sleep reports success; only a cut-off one returns an error.
  EXPECT_TRUE(sleepFor(ctx, 5ms));
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = Clock::now();
  auto r = sleepFor(ctx, 10s);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
  // The cancel comes after about 20 ms and the full sleep is 10 s, so 5 s separates the two
  // clearly.
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(Context, WaitSignalReturnsOnSignalOrContext) {
  auto [ctx, cancel] = withCancel(Context::background());
  Signal s;
  // The thread fires its own copy, so the wait succeeds only because copies of a Signal share one
  // state.
  std::thread t([s] { s.fire(); });
  EXPECT_TRUE(waitSignal(ctx, s));
  t.join();
  Signal never;
  cancel();
  auto r = waitSignal(ctx, never);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorCode::canceled));
}

TEST(Duration, GoStyleText) {
  EXPECT_EQ(formatDuration(1s), "1s");
  EXPECT_EQ(formatDuration(2s), "2s");
  // Fractions lose trailing zeros, and below one second the unit changes: 1500 ms is "1.5s" but
  // 500 ms is "500ms".
  EXPECT_EQ(formatDuration(1500ms), "1.5s");
  EXPECT_EQ(formatDuration(500ms), "500ms");
  EXPECT_EQ(formatDuration(90s), "1m30s");
  EXPECT_EQ(formatDuration(0s), "0s");
}

TEST(Error, WrapKeepsTheCause) {
  Error inner("open x: No such file or directory", ErrorCode::not_found);
  Error outer = Error::wrap(inner, "failed to load manifest: {}", inner);
  EXPECT_EQ(outer.message(), "failed to load manifest: open x: No such file or directory");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), inner.message());
  // The outer error was given no code of its own; it answers for the code of its cause.
  EXPECT_TRUE(outer.is(ErrorCode::not_found));
  EXPECT_FALSE(Error("x").is(ErrorCode::not_found));
}

}  // namespace
}  // namespace vl
