#include <mutex>
#include <shared_mutex>

#include "download/manager.hpp"

namespace vl::download {

DownloadManager::DownloadManager(Manifest m, std::filesystem::path statePath,
                                 std::filesystem::path appRoot, std::int64_t speedLimit,
                                 Options opts)
    : manifest_(std::move(m)),
      state_(std::move(statePath)),
      appRoot_(std::move(appRoot)),
      opts_(std::move(opts)),
      speedLimit_(speedLimit) {}

Result<std::unique_ptr<DownloadManager>> DownloadManager::NewDownloadManager(
    const std::filesystem::path& manifestPath, const std::filesystem::path& statePath,
    const std::filesystem::path& appRoot, std::int64_t speedLimit, Options opts) {
  auto m = loadManifest(manifestPath);
  if (!m) return fail(Error::wrap(m.error(), "failed to load manifest: {}", m.error()));
  std::unique_ptr<DownloadManager> dm(
      new DownloadManager(std::move(*m), statePath, appRoot, speedLimit, std::move(opts)));
  dm->state_.load();
  return dm;
}

const Resource* DownloadManager::findResource(const std::string& id) const {
  if (!manifest_.Resources) return nullptr;
  auto it = manifest_.Resources->find(id);
  return it == manifest_.Resources->end() ? nullptr : &it->second;
}

std::filesystem::path DownloadManager::targetPath(const Resource& r) const {
  // Joined, not replaced: an absolute "target_path" still lands under the root.
  std::filesystem::path rel(r.TargetPath);
  auto p = (appRoot_ / rel.relative_path()).lexically_normal();
  // No trailing separator: the path may name a file.
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

std::shared_ptr<DownloadTask> DownloadManager::findTask(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = activeDownloads_.find(id);
  return it == activeDownloads_.end() ? nullptr : it->second;
}

std::shared_ptr<DownloadTask> DownloadManager::registerTask(const std::string& id,
                                                            CancelFunc cancel) {
  auto task = std::make_shared<DownloadTask>();
  task->ResourceID = id;
  task->Cancel = std::move(cancel);
  std::unique_lock lock(mu_);
  activeDownloads_[id] = task;
  return task;
}

void DownloadManager::removeTask(const std::string& id, const std::shared_ptr<DownloadTask>& task) {
  std::unique_lock lock(mu_);
  auto it = activeDownloads_.find(id);
  if (it != activeDownloads_.end() && it->second == task) activeDownloads_.erase(it);
}

void DownloadManager::attachPauseController(const std::string& id,
                                            std::shared_ptr<PauseController> pc) {
  std::unique_lock lock(mu_);
  auto it = activeDownloads_.find(id);
  if (it == activeDownloads_.end()) return;
  // The task's lock as well: the transfer and Pause/Resume read the field under it.
  std::lock_guard taskLock(it->second->mu);
  it->second->pauseController = std::move(pc);
}

}  // namespace vl::download
