#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vl::httpd {

// Threads that run handlers: started as requests need them, up to a bound;
// beyond it requests wait in order.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t maxThreads) : max_(std::max<std::size_t>(1, maxThreads)) {}
  ~WorkerPool() { stop(); }

  // False only when no worker runs and none could be started.
  bool submit(std::function<void()> job);

  // Lets running jobs end, drops queued ones and joins every worker.
  void stop();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  const std::size_t max_;
  bool stopping_ = false;
  bool spawnFailed_ = false;
};

}  // namespace vl::httpd
