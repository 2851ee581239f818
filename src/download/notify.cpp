/*
 * Hands download events to the registered callbacks through the notifier, and answers state
 * queries from the state records and the manifest. The callback lists carry no lock, so callbacks
 * must be added before the first download starts.
 */
#include "common/log.hpp"
#include "download/manager.hpp"
#include "sys/text.hpp"

namespace vl::download {

void DownloadManager::AddProgressCallback(ProgressCallback cb) {
  progressCallbacks_.push_back(std::move(cb));
}

void DownloadManager::AddStatusCallback(StatusCallback cb) {
  statusCallbacks_.push_back(std::move(cb));
}

void DownloadManager::notifyProgress(const ProgressEvent& ev) const {
  for (const auto& cb : progressCallbacks_) {
    // Captured by value: the callback may run after the caller's event is gone.
    notifier_.post([cb, ev] { cb(ev); });
  }
}

void DownloadManager::notifyStatusChange(const std::string& id, const std::string& status) const {
  for (const auto& cb : statusCallbacks_) {
    notifier_.post([cb, id, status] { cb(id, status); });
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
  // A "completed" record whose id has left the manifest is not ready: without the entry there is
  // no target path to check.
  if (r == nullptr) return false;
  // Only a definite "does not exist" counts as absent; a path that cannot
  // be inspected for another reason counts as present.
  std::error_code ec;
  auto st = std::filesystem::status(sys::osPath(targetPath(*r)), ec);
  return st.type() != std::filesystem::file_type::not_found;
}

}  // namespace vl::download
