#pragma once

// Callbacks of the network components run away from the component's own
// thread, so that no lock of ours is held while another component's code
// runs; a few worker threads serve them. The owner waits for the ones
// still pending before it goes away.

#include <functional>

#include "common/dispatcher.hpp"

namespace vl::network {

class CallbackTasks {
 public:
  explicit CallbackTasks(DispatcherOptions opts = {.maxThreads = 4, .logPrefix = "[Network]"})
      : dispatcher_(std::move(opts)) {}

  // Queues `fn` for a worker.
  void spawn(std::function<void()> fn) { dispatcher_.post(std::move(fn)); }
  // Waits until every queued function has returned.
  void wait() { dispatcher_.drain(); }

 private:
  Dispatcher dispatcher_;
};

}  // namespace vl::network
