/*
 * Checks pausing and resuming at two levels: the manager, which finds tasks by id, and the
 * PauseController, on which the threads of a transfer block. A request enters through the manager,
 * flips the task's flag and fires or replaces its signals, and reaches a controller if one is
 * attached. No data is transferred here: tasks are registered by hand, and threads that call gate
 * or WaitForResume play the part of transfers. Captured log lines show whether a request changed
 * anything, since a repeated or unknown one must leave no line.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "download/manager.hpp"
#include "support/support.hpp"

namespace vl::download {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::TempDir;
using test::writeFile;

// Bounds the contexts of the concurrency test, so a lost wake-up ends in a failed expectation, not
// in a hang.
constexpr auto kWaitLimit = 30s;

class PauseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The manifest names no resources, so an id is known to the manager only after a test adds a
    // task for it.
    writeFile(dir_ / "manifest.json", "{}");
    auto dm = DownloadManager::NewDownloadManager(dir_ / "manifest.json", dir_ / "state.json",
                                                  dir_.path(), 0);
    // A fatal failure here leaves SetUp before the move below, and the test body is then not run.
    ASSERT_TRUE(dm) << dm.error().message();
    dm_ = std::move(*dm);
  }

  // What a single-stream transfer does before a block: when paused, take the
  // resume signal under the task's lock and wait for it without the lock.
  static Result<void> gate(DownloadTask& task, const Context& ctx) {
    Signal resume;
    {
      // Flag and signal are read under one lock, so the signal belongs to the pause that was seen
      // and not to a later cycle.
      std::lock_guard lock(task.mu);
      if (!task.Paused) return {};
      resume = task.ResumeChan;
    }
    return waitSignal(ctx, resume);
  }

  TempDir dir_;
  // Declared after dir_, so the manager is destroyed before the directory that holds its files.
  std::unique_ptr<DownloadManager> dm_;
};

TEST_F(PauseTest, PauseResumeCyclesHoldAndReleaseTheTransfer) {
  auto task = dm_->tasks().add("r", [] {});
  LogCapture cap;
  // The second cycle proves the re-arming: a resume signal left fired by the first would let the
  // transfer straight through.
  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE(cycle);
    dm_->Pause("r");
    Signal pauseSig, resumeSig;
    {
      std::lock_guard lock(task->mu);
      EXPECT_TRUE(task->Paused);
      EXPECT_TRUE(task->PauseChan.fired());
      EXPECT_FALSE(task->ResumeChan.fired());  // a fresh one for this cycle
      // These copies share state with the task's signals, so they can still be examined after the
      // task has moved on to new ones.
      pauseSig = task->PauseChan;
      resumeSig = task->ResumeChan;
    }
    std::atomic<bool> through{false};
    std::thread transfer([&] {
      EXPECT_TRUE(gate(*task, Context::background()));
      through = true;
    });
    // Holds whether or not the thread has reached the gate yet, because nothing resumes the task
    // before the next line.
    EXPECT_FALSE(through.load());
    dm_->Resume("r");
    transfer.join();
    EXPECT_TRUE(through.load());
    // The lock ends with the loop body, so the mutex is free again when the next cycle pauses.
    std::lock_guard lock(task->mu);
    EXPECT_FALSE(task->Paused);
    EXPECT_TRUE(resumeSig.fired());
    EXPECT_FALSE(task->PauseChan.fired());  // re-armed
    EXPECT_FALSE(task->PauseChan == pauseSig);
  }
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{"[Download] r paused", "[Download] r resumed",
                                                   "[Download] r paused",
                                                   "[Download] r resumed"}));
}

TEST_F(PauseTest, RepeatedRequestsAndUnknownIdsChangeNothing) {
  auto task = dm_->tasks().add("r", [] {});
  LogCapture cap;
  dm_->Pause("r");
  Signal resumeSig;
  {
    std::lock_guard lock(task->mu);
    resumeSig = task->ResumeChan;
  }
  // A new resume signal here would strand a transfer that already waits on the old one.
  dm_->Pause("r");
  {
    std::lock_guard lock(task->mu);
    EXPECT_TRUE(task->Paused);
    EXPECT_TRUE(task->ResumeChan == resumeSig);  // not replaced by the second pause
  }
  dm_->Resume("r");
  dm_->Resume("r");
  dm_->Pause("nope");
  dm_->Resume("nope");
  EXPECT_EQ(cap.lines(),
            (std::vector<std::string>{"[Download] r paused", "[Download] r resumed"}));

  // After the run is removed its id is unknown too.
  dm_->tasks().remove("r", task);
  dm_->Pause("r");
  EXPECT_EQ(cap.lines().size(), 2u);
  EXPECT_FALSE(task->Paused);
}

TEST_F(PauseTest, PauseAllAndResumeAll) {
  {
    // The inner scope ends this capture before the next one begins. With no tasks, the two summary
    // lines are still logged.
    LogCapture cap;
    dm_->PauseAll();
    dm_->ResumeAll();
    EXPECT_EQ(cap.lines(), (std::vector<std::string>{"[Download] All downloads paused",
                                                     "[Download] All downloads resumed"}));
  }
  auto a = dm_->tasks().add("a", [] {});
  auto b = dm_->tasks().add("b", [] {});
  dm_->Pause("b");  // already paused: PauseAll leaves it alone
  LogCapture cap;
  dm_->PauseAll();
  EXPECT_TRUE(a->Paused);
  EXPECT_TRUE(b->Paused);
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{"[Download] a paused",
                                                   "[Download] All downloads paused"}));
  dm_->ResumeAll();
  EXPECT_FALSE(a->Paused);
  EXPECT_FALSE(b->Paused);
  // The two tasks are counted separately, so their relative order is left open; the summary must
  // still come last.
  EXPECT_EQ(cap.count("[Download] a resumed"), 1);
  EXPECT_EQ(cap.count("[Download] b resumed"), 1);
  EXPECT_EQ(cap.lines().back(), "[Download] All downloads resumed");
}

TEST_F(PauseTest, TaskPassesPauseToItsControllerAndReleasesAllWorkers) {
  auto task = dm_->tasks().add("big", [] {});
  auto pc = std::make_shared<PauseController>();
  dm_->tasks().attachPauseController("big", pc);
  EXPECT_EQ(task->pauseController, pc);

  dm_->Pause("big");
  EXPECT_TRUE(pc->IsPaused());
  std::atomic<int> released{0};
  // Four threads wait on one controller. If a resume woke just one of them, the joins below would
  // hang.
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      EXPECT_TRUE(pc->WaitForResume(Context::background()));
      ++released;
    });
  }
  EXPECT_EQ(released.load(), 0);
  dm_->Resume("big");
  for (auto& w : workers) w.join();
  EXPECT_EQ(released.load(), 4);
  EXPECT_FALSE(pc->IsPaused());
  EXPECT_TRUE(pc->WaitForResume(Context::background()));  // not paused: at once
}

// The reverse order of the test above: the pause comes first, and attaching must carry it over to
// the new controller.
TEST_F(PauseTest, TransferAttachedToAPausedTaskStartsPaused) {
  dm_->tasks().add("big", [] {});
  dm_->Pause("big");
  auto pc = std::make_shared<PauseController>();
  dm_->tasks().attachPauseController("big", pc);
  EXPECT_TRUE(pc->IsPaused());
  dm_->Resume("big");
  EXPECT_FALSE(pc->IsPaused());
}

TEST(PauseController, CancelWhilePausedReturnsTheContextError) {
  PauseController pc;
  pc.Pause();
  pc.Pause();  // no effect
  auto [ctx, cancel] = withCancel(Context::background());
  Result<void> got;
  // The init-capture makes an ordinary variable of ctx, since a C++17 lambda cannot capture a
  // structured binding. Cancelling before or during the wait gives the same result.
  std::thread worker([&, ctx = ctx] { got = pc.WaitForResume(ctx); });
  cancel();
  worker.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "context canceled");
  EXPECT_TRUE(got.error().is(ErrorCode::canceled));
  EXPECT_TRUE(pc.IsPaused());  // cancelling is not resuming

  // The controller is still paused, so nothing but the 1ms deadline can end this wait.
  auto [dctx, dcancel] = withTimeout(Context::background(), 1ms);
  auto timedOut = pc.WaitForResume(dctx);
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(timedOut.error().is(ErrorCode::deadline_exceeded));
  dcancel();
}

TEST(PauseController, ResetReleasesWaitersAndStartsOver) {
  PauseController pc;
  pc.Pause();
  std::thread worker([&] { EXPECT_TRUE(pc.WaitForResume(Context::background())); });
  pc.Reset();
  worker.join();
  EXPECT_FALSE(pc.IsPaused());
  pc.Pause();  // a full cycle works after the reset
  EXPECT_TRUE(pc.IsPaused());
  pc.Resume();
  EXPECT_FALSE(pc.IsPaused());
}

TEST(PauseController, WaiterSurvivesManyCycles) {
  PauseController pc;
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    while (!stop) ASSERT_TRUE(pc.WaitForResume(Context::background()));
  });
  for (int i = 0; i < 200; ++i) {
    pc.Pause();
    pc.Resume();
  }
  // The loop above ends with a Resume, so the worker is not left blocked and gets to see the flag.
  stop = true;
  worker.join();
}

// Pause requests racing with runs that come and go (for the thread checker).
// Both sides run a fixed number of rounds, so the test ends on its own
// however the threads are scheduled.
TEST_F(PauseTest, ConcurrentRequestsAndRegistrations) {
  std::vector<std::thread> runs;
  for (int t = 0; t < 2; ++t) {
    runs.emplace_back([&, t] {
      // Each thread reuses its own id for 200 short runs, so requests meet it registered, half set
      // up or gone.
      std::string id = "r" + std::to_string(t);
      for (int k = 0; k < 200; ++k) {
        auto [ctx, cancel] = withTimeout(Context::background(), kWaitLimit);
        auto task = dm_->tasks().add(id, cancel);
        auto pc = std::make_shared<PauseController>();
        dm_->tasks().attachPauseController(id, pc);
        EXPECT_TRUE(gate(*task, ctx));
        EXPECT_TRUE(pc->WaitForResume(ctx));
        dm_->tasks().remove(id, task);
        cancel();
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    dm_->PauseAll();
    dm_->SetDynamicSpeedLimit(i);
    dm_->ResumeAll();
    (void)dm_->GetEffectiveSpeedLimit();
  }
  // No pause follows this one, so runs still going pass both waits and the joins return.
  dm_->ResumeAll();
  for (auto& r : runs) r.join();
}

}  // namespace
}  // namespace vl::download
