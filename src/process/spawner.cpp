/*
 * Runs child starts on one worker thread: a caller queues a pointer to a job on its own stack and
 * sleeps until the worker has filled in the result.
 */
#include "process/spawner.hpp"

#include <system_error>

namespace vl::process {

Spawner::Spawner() {
  try {
    thread_ = std::thread([this] { run(); });
    running_ = true;
  } catch (const std::system_error&) {
    // spawn() reports it.
  }
}

Spawner::~Spawner() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Result<std::shared_ptr<platform::Child>> Spawner::spawn(const platform::ChildCommand& cmd) {
  Job job{&cmd};
  std::unique_lock lock(mu_);
  if (!running_ || stop_) return fail("process spawner is not running");
  queue_.push_back(&job);
  cv_.notify_all();
  cv_.wait(lock, [&] { return job.done; });
  if (!job.result) return fail(job.result.error());
  return std::shared_ptr<platform::Child>(std::move(*job.result));
}

void Spawner::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    // Tests the queue, not stop_, so starts queued before the stop still run and their callers
    // wake.
    if (queue_.empty()) return;  // stopping, nothing left to start
    Job* job = queue_.front();
    queue_.pop_front();
    lock.unlock();
    auto r = platform::Child::spawn(*job->cmd);
    lock.lock();
    job->result = std::move(r);
    job->done = true;
    // Callers and worker share cv_, so notify_one could wake a caller whose job is not done.
    cv_.notify_all();
  }
}

}  // namespace vl::process
