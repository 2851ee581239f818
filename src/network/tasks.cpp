/*
 * Runs each callback on a detached thread of its own and lets the owner wait until none is left.
 */
#include "network/tasks.hpp"

#include <system_error>
#include <thread>

#include "common/log.hpp"

namespace vl::network {

bool CallbackTasks::spawn(std::function<void()> fn) {
  {
    // Counted before the thread exists, so a wait that follows cannot see zero too early; a failed
    // start takes the count back.
    std::lock_guard lock(state_->mu);
    ++state_->running;
  }
  try {
    std::thread([st = state_, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;  // what it holds goes before the owner may
      std::lock_guard lock(st->mu);
      if (--st->running == 0) st->cv.notify_all();
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    logf("[Network] Cannot start a callback task: {}", e.what());
    std::lock_guard lock(state_->mu);
    if (--state_->running == 0) state_->cv.notify_all();
    return false;
  }
}

void CallbackTasks::wait() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->running == 0; });
}

}  // namespace vl::network
