#pragma once

// One long-lived thread that starts every child of its owner. On Linux a
// child's death signal fires when the thread that started it ends, so a
// request's thread must never start a child itself.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "common/error.hpp"
#include "platform/child.hpp"

namespace vl::process {

class Spawner {
 public:
  Spawner();
  // Finishes the queued starts and joins the thread. Children started
  // here are killed when it ends: stop them first.
  ~Spawner();
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  // Starts the command on the spawner thread and waits for the outcome.
  Result<std::shared_ptr<platform::Child>> spawn(const platform::ChildCommand& cmd);

 private:
  struct Job {
    const platform::ChildCommand* cmd;
    Result<std::unique_ptr<platform::Child>> result = fail("not started");
    bool done = false;
  };
  void run();

  std::mutex mu_;  // guards queue_, stop_ and the jobs' results
  std::condition_variable cv_;
  std::deque<Job*> queue_;
  bool stop_ = false;
  bool running_ = false;
  std::thread thread_;
};

}  // namespace vl::process
