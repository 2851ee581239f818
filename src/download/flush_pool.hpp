#pragma once

// Flushes to disk run side by side. A disk handed many flushes at once
// serves them with a few cache flushes, where one after another each waits
// for a cache flush of its own.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/error.hpp"

namespace vl::download {

class FlushPool {
 public:
  using Job = std::function<Result<void>()>;

  // At most `threads` helper threads, started when first needed.
  explicit FlushPool(int threads);
  ~FlushPool();  // joins the helpers
  FlushPool(const FlushPool&) = delete;
  FlushPool& operator=(const FlushPool&) = delete;

  // Runs every job, the calling thread taking part, and returns their
  // results in the jobs' order once all have ended.
  std::vector<Result<void>> runAll(std::vector<Job> jobs);

 private:
  struct Batch;
  struct Item {
    Batch* batch;
    std::size_t index;
  };
  void helper();
  static void runItem(const Item& item);

  const std::size_t maxThreads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vl::download
