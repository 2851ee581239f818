/*
 * Queues jobs and runs them on threads created on demand. submit(), run() and stop() share the
 * queue and the idle count under mu_, while the jobs themselves run unlocked.
 */
#include "http/server/worker_pool.hpp"

#include <algorithm>
#include <system_error>

#include "common/log.hpp"

namespace vl::httpd {

bool WorkerPool::submit(std::function<void()> job) {
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  jobs_.push_back(std::move(job));
  if (idle_ < jobs_.size() && threads_.size() < max_) {
    try {
      threads_.emplace_back([this] { run(); });
    } catch (const std::system_error& e) {
      if (!spawnFailed_) logf("[Server] Cannot start a worker thread: {}", e.what());
      spawnFailed_ = true;
      // With other workers alive the job can wait; with none it is taken back, still last because
      // the lock was held throughout.
      if (threads_.empty()) {
        jobs_.pop_back();
        return false;
      }
    }
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::stop() {
  std::deque<std::function<void()>> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(jobs_);
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

void WorkerPool::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    --idle_;
    // Woken with nothing queued means stopping, since stop() empties the queue.
    if (jobs_.empty()) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what it holds goes before the lock is taken again
    lock.lock();
  }
}

}  // namespace vl::httpd
