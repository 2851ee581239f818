/*
 * Pauses and resumes downloads at two levels: the task's own flag and signals, and the controller
 * its chunk workers wait on. At both, a change of state fires one signal and puts a fresh one in
 * place for the opposite change. DownloadManager takes the task's lock first and the controller's
 * inside it.
 */
#include <mutex>
#include <vector>

#include "common/log.hpp"
#include "download/manager.hpp"
#include "download/pause.hpp"

namespace vl::download {

// ---- PauseController ----

bool PauseController::IsPaused() const {
  std::lock_guard lock(mu_);
  return paused_;
}

void PauseController::Pause() {
  std::lock_guard lock(mu_);
  // A second pause must not go on: it would replace the resume signal that waiters already hold,
  // and they would never wake.
  if (paused_) return;
  paused_ = true;
  pauseChan_.fire();
  // The previous resume has fired the old signal; a waiter given that one would not block.
  resumeChan_ = Signal();
}

void PauseController::Resume() {
  std::lock_guard lock(mu_);
  if (!paused_) return;
  paused_ = false;
  pauseChan_ = Signal();
  resumeChan_.fire();
}

void PauseController::Reset() {
  std::lock_guard lock(mu_);
  // Waiters hold the current resume signal: fire it so none is left behind.
  if (paused_) resumeChan_.fire();
  paused_ = false;
  pauseChan_ = Signal();
  resumeChan_ = Signal();
}

Result<void> PauseController::WaitForResume(const Context& ctx) const {
  // Checks the flag again after each wake, as a new pause may have come before this thread ran.
  for (;;) {
    Signal resume;
    {
      std::lock_guard lock(mu_);
      if (!paused_) return {};
      // Copied under the lock but waited on outside it, so Resume can take the lock; a resume in
      // between has already fired this copy.
      resume = resumeChan_;
    }
    if (auto r = waitSignal(ctx, resume); !r) return r;
  }
}

// ---- DownloadManager ----

void DownloadManager::Pause(const std::string& id) {
  auto found = tasks_.find(id);
  if (!found) return;
  DownloadTask& task = *found;
  Signal paused;  // fired once the lock is released
  {
    std::lock_guard taskLock(task.mu);
    if (task.Paused) return;
    task.Paused = true;
    paused = task.PauseChan;
    task.ResumeChan = Signal();
    if (task.pauseController) task.pauseController->Pause();
  }
  paused.fire();
  logf("[Download] {} paused\n", id);
}

void DownloadManager::Resume(const std::string& id) {
  auto found = tasks_.find(id);
  if (!found) return;
  DownloadTask& task = *found;
  Signal resumed;  // fired once the lock is released
  {
    std::lock_guard taskLock(task.mu);
    if (!task.Paused) return;
    task.Paused = false;
    task.PauseChan = Signal();
    if (task.pauseController) task.pauseController->Resume();
    resumed = task.ResumeChan;
  }
  resumed.fire();
  logf("[Download] {} resumed\n", id);
}

void DownloadManager::PauseAll() {
  // A task that ends before its turn is no longer found, and Pause skips it.
  for (const auto& id : tasks_.ids()) Pause(id);
  connections_->closeIdle();
  logf("[Download] All downloads paused");
}

void DownloadManager::ResumeAll() {
  for (const auto& id : tasks_.ids()) Resume(id);
  logf("[Download] All downloads resumed");
}

}  // namespace vl::download
