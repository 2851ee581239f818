/*
 * Cancels a child context once an armed wait outlasts its limit. arm() sets a deadline and wakes
 * the watcher thread, which sleeps on the condition variable until then. At expiry the stall is
 * recorded before the cancellation, so the reader it wakes gets the stall's error from explain().
 */
#include "download/stall_guard.hpp"

#include <fmt/format.h>

namespace vl::download {

StallGuard::StallGuard(const Context& parent, Clock::duration limit, const ThreadStarter& start)
    : parent_(parent), limit_(limit) {
  std::tie(ctx_, cancel_) = withCancel(parent);
  if (limit_ <= Clock::duration::zero()) return;
  auto t = start([this] { watch(); });
  if (t) watcher_ = std::move(*t);
  else startError_ = t.error();
}

Result<void> StallGuard::started() const {
  if (startError_) return fail(Error::wrap(*startError_, "stall watcher: {}", *startError_));
  return {};
}

StallGuard::~StallGuard() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  cancel_();
}

void StallGuard::arm() {
  {
    std::lock_guard lock(mu_);
    armed_ = true;
    deadline_ = Clock::now() + limit_;
  }
  cv_.notify_all();
}

void StallGuard::disarm() {
  std::lock_guard lock(mu_);
  armed_ = false;
}

bool StallGuard::stalled() const {
  std::lock_guard lock(mu_);
  // A parent that ended first keeps its own error.
  return stalled_ && !parent_.done();
}

Error StallGuard::explain(const Error& e) const {
  if (!stalled()) return e;
  return Error(fmt::format("transfer stalled: no data for {}", formatDuration(limit_)));
}

void StallGuard::watch() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (!armed_) {
      cv_.wait(lock);
      continue;
    }
    if (Clock::now() < deadline_) {
      // This can return early, on a spurious wake-up, a re-arm or the stop, so the loop tests
      // everything again. A disarm sends no wake-up and is noticed at the old deadline.
      cv_.wait_until(lock, deadline_);
      continue;
    }
    stalled_ = true;
    lock.unlock();
    cancel_();  // wakes the read in progress
    return;
  }
}

}  // namespace vl::download
