#include <exception>
#include <system_error>
#include <thread>

#include "common/log.hpp"
#include "download/manager.hpp"

namespace vl::download {

namespace {

// Runs `fn` on a thread of its own; the notifier never waits for it. A
// callback that throws is logged rather than ending the process.
template <class Fn>
void spawnDetached(Fn fn) {
  try {
    std::thread([fn = std::move(fn)]() mutable {
      try {
        fn();
      } catch (const std::exception& e) {
        logf("[DownloadManager] Callback failed: {}", e.what());
      } catch (...) {
        logf("[DownloadManager] Callback failed");
      }
    }).detach();
  } catch (const std::system_error& e) {
    logf("[DownloadManager] Cannot start callback thread: {}", e.what());
  }
}

}  // namespace

void DownloadManager::AddProgressCallback(ProgressCallback cb) {
  progressCallbacks_.push_back(std::move(cb));
}

void DownloadManager::AddStatusCallback(StatusCallback cb) {
  statusCallbacks_.push_back(std::move(cb));
}

void DownloadManager::notifyProgress(const ProgressEvent& ev) const {
  for (const auto& cb : progressCallbacks_) {
    spawnDetached([cb, ev] { cb(ev); });
  }
}

void DownloadManager::notifyStatusChange(const std::string& id, const std::string& status) const {
  for (const auto& cb : statusCallbacks_) {
    spawnDetached([cb, id, status] { cb(id, status); });
  }
}

std::map<std::string, DownloadState> DownloadManager::GetAllStates() const {
  return state_.copyAll();
}

bool DownloadManager::ResourceExists(const std::string& id) const {
  return findResource(id) != nullptr;
}

bool DownloadManager::IsResourceReady(const std::string& id) const {
  auto rec = state_.getResource(id);
  if (!rec || rec->Status != kStatusCompleted) return false;
  const Resource* r = findResource(id);
  if (r == nullptr) return false;
  // Only a definite "does not exist" counts as absent; a path that cannot
  // be inspected for another reason counts as present.
  std::error_code ec;
  auto st = std::filesystem::status(targetPath(*r), ec);
  return st.type() != std::filesystem::file_type::not_found;
}

}  // namespace vl::download
