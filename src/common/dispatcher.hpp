#pragma once

// Runs notification callbacks away from the code that produces them, on a
// few threads started as work arrives (up to a bound) and ended after an
// idle spell: a burst of events queues up instead of starting a thread per
// callback. No order is promised between calls.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/context.hpp"
#include "common/thread.hpp"

namespace vl {

struct DispatcherOptions {
  std::size_t maxThreads = 8;
  // A worker with nothing to do for this long ends.
  Clock::duration idleTimeout = std::chrono::seconds(10);
  // Prefix of its log lines, such as "[DownloadManager]".
  std::string logPrefix = "[Dispatcher]";
  ThreadStarter startThread = vl::startThread;
};

class Dispatcher {
 public:
  explicit Dispatcher(DispatcherOptions opts = {});
  // Calls shutdown.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Queues `fn` and returns at once. An exception from it is logged. When
  // no worker runs and none can be started, the call waits in the queue
  // for the next post that can start one.
  void post(std::function<void()> fn);

  // Waits until every call posted so far has returned; calls that no
  // worker can take (none could be started) run on the caller's thread.
  void drain();

  // Waits for the calls that are running and joins every worker; calls not
  // yet started are dropped, and later posts too.
  void shutdown();

  // Workers alive now.
  std::size_t threads() const;

 private:
  void work();
  void joinFinished();
  void runFront(std::unique_lock<std::mutex>& lock);

  const DispatcherOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;       // work for the workers
  std::condition_variable doneCv_;   // a call returned, for drain
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> running_;
  // Workers that ended on idleness, joined by the next post or the end.
  std::vector<std::thread::id> finished_;
  std::size_t idle_ = 0;
  std::size_t busy_ = 0;  // calls running now
  bool stopping_ = false;
  bool startFailing_ = false;  // logged once until a start succeeds again
};

}  // namespace vl
