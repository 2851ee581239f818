/*
 * Runs batches of jobs on a few helper threads plus the calling thread, and returns the results in
 * job order. runAll queues its jobs, works through those still waiting and then blocks until the
 * helpers finish the rest. Helpers start on demand and stay until the destructor stops and joins
 * them.
 */
#include "download/flush_pool.hpp"

#include <algorithm>
#include <system_error>

#include "common/log.hpp"

namespace vl::download {

// Lives on runAll's stack while queue items point to it, so runAll must not return before left
// reaches zero.
struct FlushPool::Batch {
  std::vector<Job> jobs;
  std::vector<Result<void>> results;
  std::size_t left = 0;  // guarded by the pool's lock
  std::condition_variable done;
};

FlushPool::FlushPool(int threads) : maxThreads_(static_cast<std::size_t>(std::max(threads, 0))) {}

FlushPool::~FlushPool() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void FlushPool::runItem(const Item& item) {
  Batch& b = *item.batch;
  // Runs without the lock: each item writes only its own slot, and results is never resized
  // meanwhile.
  b.results[item.index] = b.jobs[item.index]();
}

std::vector<Result<void>> FlushPool::runAll(std::vector<Job> jobs) {
  Batch b;
  b.results.resize(jobs.size());
  b.left = jobs.size();
  b.jobs = std::move(jobs);
  if (b.left == 0) return {};
  {
    std::lock_guard lk(mu_);
    for (std::size_t i = 0; i < b.jobs.size(); ++i) queue_.push_back({&b, i});
    // The caller runs one job itself; helpers take the rest.
    const std::size_t want = std::min(maxThreads_, queue_.size() - 1);
    while (threads_.size() < want) {
      try {
        threads_.emplace_back([this] { helper(); });
      } catch (const std::system_error& e) {
        logf("[StateFile] Cannot start flush thread: {}", e.what());
        // Not fatal: the caller takes whatever no helper picks up.
        break;
      }
    }
  }
  cv_.notify_all();
  std::unique_lock lk(mu_);
  for (;;) {
    // Only this batch's items are taken here: another caller's job must not
    // hold this one up.
    auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Item& i) { return i.batch == &b; });
    if (it == queue_.end()) break;
    Item item = *it;
    queue_.erase(it);
    lk.unlock();
    runItem(item);
    lk.lock();
    --b.left;
  }
  b.done.wait(lk, [&] { return b.left == 0; });
  return std::move(b.results);
}

void FlushPool::helper() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
    // Stopping still drains the queue first.
    if (stop_ && queue_.empty()) return;
    Item item = queue_.front();
    queue_.pop_front();
    lk.unlock();
    runItem(item);
    lk.lock();
    // Notified under the lock, because the waiting caller destroys the batch as soon as it sees
    // zero.
    if (--item.batch->left == 0) item.batch->done.notify_all();
  }
}

}  // namespace vl::download
