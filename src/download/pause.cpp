#include <mutex>
#include <shared_mutex>
#include <vector>

#include "common/log.hpp"
#include "download/manager.hpp"

namespace vl::download {

// ---- PauseController ----

bool PauseController::IsPaused() const {
  std::shared_lock lock(mu_);
  return paused_;
}

void PauseController::Pause() {
  std::unique_lock lock(mu_);
  if (paused_) return;
  paused_ = true;
  pauseChan_.fire();
  resumeChan_ = Signal();
}

void PauseController::Resume() {
  std::unique_lock lock(mu_);
  if (!paused_) return;
  paused_ = false;
  pauseChan_ = Signal();
  resumeChan_.fire();
}

void PauseController::Reset() {
  std::unique_lock lock(mu_);
  // Waiters hold the current resume signal: fire it so none is left behind.
  if (paused_) resumeChan_.fire();
  paused_ = false;
  pauseChan_ = Signal();
  resumeChan_ = Signal();
}

Result<void> PauseController::WaitForResume(const Context& ctx) const {
  for (;;) {
    Signal resume;
    {
      std::shared_lock lock(mu_);
      if (!paused_) return {};
      resume = resumeChan_;
    }
    if (auto r = waitSignal(ctx, resume); !r) return r;
  }
}

// ---- DownloadManager ----

void DownloadManager::Pause(const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = activeDownloads_.find(id);
  if (it == activeDownloads_.end()) return;
  DownloadTask& task = *it->second;
  std::lock_guard taskLock(task.mu);
  if (task.Paused) return;
  task.Paused = true;
  task.PauseChan.fire();
  task.ResumeChan = Signal();
  if (task.pauseController) task.pauseController->Pause();
  logf("[Download] {} paused\n", id);
}

void DownloadManager::Resume(const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = activeDownloads_.find(id);
  if (it == activeDownloads_.end()) return;
  DownloadTask& task = *it->second;
  std::lock_guard taskLock(task.mu);
  if (!task.Paused) return;
  task.Paused = false;
  task.PauseChan = Signal();
  if (task.pauseController) task.pauseController->Resume();
  task.ResumeChan.fire();
  logf("[Download] {} resumed\n", id);
}

namespace {

std::vector<std::string> taskIds(const std::map<std::string, std::shared_ptr<DownloadTask>>& m) {
  std::vector<std::string> ids;
  ids.reserve(m.size());
  for (const auto& [id, task] : m) ids.push_back(task->ResourceID);
  return ids;
}

}  // namespace

void DownloadManager::PauseAll() {
  std::vector<std::string> ids;
  {
    std::shared_lock lock(mu_);
    ids = taskIds(activeDownloads_);
  }
  for (const auto& id : ids) Pause(id);
  logf("[Download] All downloads paused");
}

void DownloadManager::ResumeAll() {
  std::vector<std::string> ids;
  {
    std::shared_lock lock(mu_);
    ids = taskIds(activeDownloads_);
  }
  for (const auto& id : ids) Resume(id);
  logf("[Download] All downloads resumed");
}

}  // namespace vl::download
