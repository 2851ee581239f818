/*
 * Maps each key to its current task and, separately, to a run slot, both guarded by one mutex. A
 * run takes its slot with waitForRunSlot and gives it back with releaseRunSlot; registering a task
 * neither takes nor checks a slot. Both slot changes swap in a fresh runsChanged_ under the lock
 * and fire the old one after unlocking, so woken threads can take the mutex at once.
 */
#include "download/task_registry.hpp"

#include <utility>

#include "common/log.hpp"

namespace vl::download {

std::shared_ptr<DownloadTask> TaskRegistry::find(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(id);
  return it == tasks_.end() ? nullptr : it->second;
}

std::shared_ptr<DownloadTask> TaskRegistry::add(const std::string& id, CancelFunc cancel) {
  auto task = std::make_shared<DownloadTask>();
  task->ResourceID = id;
  task->Cancel = std::move(cancel);
  std::lock_guard lock(mu_);
  tasks_[id] = task;
  return task;
}

void TaskRegistry::remove(const std::string& id, const std::shared_ptr<DownloadTask>& task) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(id);
  if (it != tasks_.end() && it->second == task) tasks_.erase(it);
}

void TaskRegistry::attachPauseController(const std::string& id,
                                         std::shared_ptr<PauseController> pc) {
  // Lock order is registry, then task: code holding a task's lock must not call into the registry,
  // or the two can deadlock.
  std::lock_guard lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
  // The task's lock as well: the transfer and Pause/Resume read the field under it.
  std::lock_guard taskLock(it->second->mu);
  // A transfer that starts while its task is paused starts paused.
  if (it->second->Paused) pc->Pause();
  it->second->pauseController = std::move(pc);
}

std::vector<std::string> TaskRegistry::ids() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(tasks_.size());
  // Follows the map's order, so the ids come out sorted.
  for (const auto& [id, task] : tasks_) out.push_back(task->ResourceID);
  return out;
}

Result<void> TaskRegistry::waitForRunSlot(const Context& ctx, const std::string& id) {
  bool logged = false;
  for (;;) {
    Signal ended, changed;
    bool acquired = false;
    {
      std::lock_guard lock(mu_);
      auto it = runningRuns_.find(id);
      if (it == runningRuns_.end()) {
        runningRuns_.emplace(id, Signal());
        changed = std::exchange(runsChanged_, Signal());
        acquired = true;
      } else {
        ended = it->second;
      }
    }
    if (acquired) {
      changed.fire();
      return {};
    }
    if (!logged) {
      logf("[Download] {} is already being downloaded, waiting for that run to end", id);
      logged = true;
    }
    // The end of a run wakes its waiters without handing over the slot: with two waiting, one
    // takes it on the next pass and the other waits on the new holder's signal.
    if (auto r = waitSignal(ctx, ended); !r) return r;
  }
}

// The slot doesn't record its holder, so only the run that acquired it may call this. A key
// without a slot fires nothing.
void TaskRegistry::releaseRunSlot(const std::string& id) {
  Signal ended, changed;
  {
    std::lock_guard lock(mu_);
    auto it = runningRuns_.find(id);
    if (it == runningRuns_.end()) return;
    // Copied out first, because the erase destroys the map's signal.
    ended = it->second;
    runningRuns_.erase(it);
    changed = std::exchange(runsChanged_, Signal());
  }
  ended.fire();
  changed.fire();
}

bool TaskRegistry::running(const std::string& id) const {
  std::lock_guard lock(mu_);
  return runningRuns_.contains(id);
}

Signal TaskRegistry::runsChanged() const {
  std::lock_guard lock(mu_);
  return runsChanged_;
}

}  // namespace vl::download
