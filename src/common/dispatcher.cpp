/*
 * Runs posted calls on a pool of threads that grows on demand and shrinks when threads stay idle.
 * post queues a call and starts a thread when the waiting ones cannot cover the queue; a thread
 * that times out lists itself as finished, and a later post joins it. The queue, thread lists and
 * counters share mu_, which is released while a call runs. Shutdown discards queued calls but
 * waits for those running on other threads.
 */
#include "common/dispatcher.hpp"

#include <algorithm>
#include <exception>

#include "common/log.hpp"

namespace vl {

Dispatcher::Dispatcher(DispatcherOptions opts) : opts_(std::move(opts)) {}

Dispatcher::~Dispatcher() { shutdown(); }

void Dispatcher::shutdown() {
  std::vector<std::thread> all;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    all.swap(running_);
  }
  cv_.notify_all();
  for (auto& t : all) {
    // A callback that ends its own dispatcher cannot wait for itself.
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
}

void Dispatcher::post(std::function<void()> fn) {
  joinFinished();
  std::lock_guard lock(mu_);
  if (stopping_) return;
  queue_.push_back(std::move(fn));
  const std::size_t live = running_.size() - finished_.size();
  // No thread is added if the idle ones cover the queue or the limit is reached; a limit of 0
  // counts as 1. With one idle thread, two queued calls and room below the limit, another is
  // started.
  if (queue_.size() <= idle_ || live >= std::max<std::size_t>(opts_.maxThreads, 1)) {
    if (idle_ > 0) cv_.notify_one();
    return;
  }
  auto t = opts_.startThread([this] { work(); });
  if (t) {
    running_.push_back(std::move(*t));
    startFailing_ = false;
    return;
  }
  if (idle_ > 0) cv_.notify_one();
  // Logs the first of a run of failed starts; a successful start re-arms the message.
  if (!startFailing_) {
    startFailing_ = true;
    if (live == 0) {
      logf("{} {}; {} call(s) wait for the next one", opts_.logPrefix, t.error(), queue_.size());
    } else {
      logf("{} {}; running on {} thread(s)", opts_.logPrefix, t.error(), live);
    }
  }
}

void Dispatcher::drain() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty() && busy_ == 0) return;
    // With no live worker the caller runs the calls itself, so work left queued by a failed thread
    // start still completes.
    if (!queue_.empty() && running_.size() == finished_.size()) {
      runFront(lock);
      continue;
    }
    doneCv_.wait(lock);
  }
}

// Takes the first call off the queue and runs it with the lock released.
void Dispatcher::runFront(std::unique_lock<std::mutex>& lock) {
  auto fn = std::move(queue_.front());
  queue_.pop_front();
  ++busy_;
  lock.unlock();
  try {
    fn();
  } catch (const std::exception& e) {
    logf("{} Callback failed: {}", opts_.logPrefix, e.what());
  } catch (...) {
    logf("{} Callback failed", opts_.logPrefix);
  }
  fn = nullptr;  // captures are released outside the lock too
  lock.lock();
  --busy_;
}

std::size_t Dispatcher::threads() const {
  std::lock_guard lock(mu_);
  return running_.size() - finished_.size();
}

void Dispatcher::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) return;  // the destructor joins this thread
      ++idle_;
      bool woken = cv_.wait_for(lock, opts_.idleTimeout,
                                [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (!woken) break;
      continue;
    }
    runFront(lock);
    doneCv_.notify_all();
  }
  // Listed under the same lock that saw the time-out, so post cannot count this thread as live and
  // leave a call to it.
  finished_.push_back(std::this_thread::get_id());
  doneCv_.notify_all();
}

void Dispatcher::joinFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    for (auto id : finished_) {
      auto it = std::find_if(running_.begin(), running_.end(),
                             [&](const std::thread& t) { return t.get_id() == id; });
      if (it == running_.end()) continue;
      done.push_back(std::move(*it));
      running_.erase(it);
    }
    finished_.clear();
  }
  for (auto& t : done) t.join();
}

}  // namespace vl
