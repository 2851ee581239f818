#pragma once

// Callbacks of the network components run each on a thread of its own, so
// that no lock of ours is held while another component's code runs. The
// owner waits for the ones still running before it goes away.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace vl::network {

class CallbackTasks {
 public:
  // Starts `fn` on a detached thread; false when none could be started.
  bool spawn(std::function<void()> fn);
  // Waits until every started function has returned.
  void wait();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vl::network
