#include "download/state_file.hpp"

#include <mutex>
#include <shared_mutex>

#include "common/files.hpp"
#include "common/log.hpp"
#include "platform/platform.hpp"

namespace vl::download {

namespace {

// The file's document: one key, "resources".
struct StateDocument {
  std::optional<std::map<std::string, DownloadState>> Resources;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("resources", &StateDocument::Resources)};
  }
};

}  // namespace

StateFile::StateFile(std::filesystem::path path) : path_(std::move(path)) {}

void StateFile::load() {
  // A save cut short by a kill leaves its temporary file behind.
  platform::removeAtomicWriteLeftovers(path_);
  std::unique_lock lock(mu_);
  resources_.clear();
  auto text = readWholeFile(path_);
  if (!text) return;
  StateDocument doc;
  // Anything unreadable means starting over: a half-decoded map is not kept.
  if (!json::decode(*text, doc) || !doc.Resources) return;
  resources_ = std::move(*doc.Resources);
}

Result<void> StateFile::save() {
  // The save lock is taken before the snapshot so that files are written in
  // the order their snapshots were taken: an older state never lands last.
  std::lock_guard saveLock(saveMu_);
  Result<std::string> text;
  {
    std::shared_lock lock(mu_);
    json::Writer w(true);
    w.beginObject();
    w.key("resources");
    json::write(w, resources_);
    w.endObject();
    text = w.finish();
  }
  if (!text) {
    logf("[StateFile] Marshal error: {}", text.error());
    return fail(text.error());
  }
  if (auto r = platform::writeFileAtomic(path_, *text, 0644); !r) {
    logf("[StateFile] Write error (path={}): {}", path_.string(), r.error());
    return r;
  }
  return {};
}

void StateFile::updateResource(const std::string& id, const DownloadState& state) {
  {
    std::unique_lock lock(mu_);
    resources_[id] = state;
  }
  (void)save();  // a failed save is logged; the record stays in memory
}

std::optional<DownloadState> StateFile::getResource(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = resources_.find(id);
  if (it == resources_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, DownloadState> StateFile::copyAll() const {
  std::shared_lock lock(mu_);
  return resources_;
}

}  // namespace vl::download
