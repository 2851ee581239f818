/*
 * Builds the download manager and answers the questions its other work rests on: where a resource
 * lands, whether that path stays under the application root, whether it is installed, and whether
 * a dependency leads back to its start. The factory loads the manifest, constructs the manager and
 * then loads the saved state. The installed check combines that state with a look at the disk, and
 * the cycle search uses it to cut off finished branches.
 */
#include <functional>
#include <set>
#include <system_error>

#include "common/log.hpp"
#include "download/manager.hpp"
#include "download/remote.hpp"
#include "sys/text.hpp"

namespace vl::download {

// Members are initialised in their declared order, not the order written here: state_ and
// hostSlots_ read opts and must be declared before opts_, which moves from it, while connections_,
// http_ and notifier_ read opts_ and must come after.
DownloadManager::DownloadManager(Manifest m, std::filesystem::path statePath,
                                 std::filesystem::path appRoot, std::int64_t speedLimit,
                                 Options opts)
    : manifest_(std::move(m)),
      state_(std::move(statePath), StateFileOptions{.progressSaveInterval = opts.progressSaveInterval,
                                                    .flushThreads = opts.flushThreads,
                                                    .heldFiles = opts.heldFiles,
                                                    .failedSaveRetry = opts.failedSaveRetry}),
      hostSlots_(opts.connectionsPerHost),
      appRoot_(std::move(appRoot)),
      opts_(std::move(opts)),
      speedLimit_(speedLimit),
      connections_(std::make_shared<httpc::ConnectionCache>(opts_.connections)),
      http_(httpc::ClientOptions{.timeout = std::nullopt,
                                 .connections = connections_,
                                 .systemProxy = opts_.systemProxy}),
      notifier_({.maxThreads = opts_.callbackThreads,
                 .idleTimeout = opts_.callbackIdle,
                 .logPrefix = "[DownloadManager]"}) {
  // Only warns; construction goes on.
  if (!opts_.huggingFaceToken.empty() && !tokenMayGoTo(opts_.huggingFaceEndpoint)) {
    logf("[DownloadManager] HF_TOKEN is not sent to {}: over plain HTTP to another machine the "
         "network and any proxy would read it; use an https:// endpoint, or a cache that adds "
         "the token itself",
         originText(opts_.huggingFaceEndpoint));
  }
}

// The saving thread calls back into the manager: it stops before any
// member goes.
DownloadManager::~DownloadManager() { state_.close(); }

Result<std::unique_ptr<DownloadManager>> DownloadManager::NewDownloadManager(
    const std::filesystem::path& manifestPath, const std::filesystem::path& statePath,
    const std::filesystem::path& appRoot, std::int64_t speedLimit, Options opts) {
  // Read first, so a bad manifest returns before a manager exists.
  auto m = loadManifest(manifestPath);
  if (!m) return fail(Error::wrap(m.error(), "failed to load manifest: {}", m.error()));
  std::unique_ptr<DownloadManager> dm(
      new DownloadManager(std::move(*m), statePath, appRoot, speedLimit, std::move(opts)));
  dm->state_.load();
  return dm;
}

// The pointer leads into manifest_, so it must not outlive the manager; null means an unknown id
// or a manifest without resources.
const Resource* DownloadManager::findResource(const std::string& id) const {
  if (!manifest_.Resources) return nullptr;
  auto it = manifest_.Resources->find(id);
  return it == manifest_.Resources->end() ? nullptr : &it->second;
}

std::filesystem::path DownloadManager::targetPath(const Resource& r) const {
  // Joined, not replaced: an absolute "target_path" still lands under the root.
  const std::filesystem::path rel = sys::toPath(r.TargetPath);
  // With root /srv/app, "/models/x/" becomes /srv/app/models/x/, and the step below drops the last
  // slash. Enough ".." elements can still climb out of the root, which isInsideRoot detects.
  auto p = (appRoot_ / rel.relative_path()).lexically_normal();
  // No trailing separator: the path may name a file.
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

bool DownloadManager::isInsideRoot(const std::filesystem::path& p) const {
  std::filesystem::path root = appRoot_.lexically_normal();
  if (!root.has_filename() && root.has_relative_path()) root = root.parent_path();
  const auto rel = p.lexically_relative(root);
  // The root itself gives "." and a path with no relative form gives an empty one; both count as
  // outside. Whole elements are compared: /srv/app2 against /srv/app gives ../app2 and is refused,
  // while a folder named "..data" passes.
  return !rel.empty() && rel != "." && *rel.begin() != "..";
}

bool DownloadManager::filesMissing(const Resource& r) const {
  if (!r.URLs || r.URLs->empty()) return false;  // installs nothing of its own
  // Only a definite "does not exist" counts, as for readiness.
  std::error_code ec;
  // A failed lookup, such as denied access, yields another type and so does not count as missing.
  // Links are followed, so a dangling one does.
  return std::filesystem::status(sys::osPath(targetPath(r)), ec).type() ==
         std::filesystem::file_type::not_found;
}

bool DownloadManager::isInstalled(const std::string& id) const {
  auto st = state_.getResource(id);
  if (!st || st->Status != kStatusCompleted) return false;
  const Resource* r = findResource(id);
  // An id no longer in the manifest has no path to check, so its saved status decides alone.
  return r == nullptr || !filesMissing(*r);
}

// Depth-first search from dep back to id. If A needs B, B needs C and C needs A, asking for A and
// B returns A, B, C, A; a resource depending on itself returns A, A.
std::optional<std::vector<std::string>> DownloadManager::dependencyCycle(
    const std::string& id, const std::string& dep) const {
  std::vector<std::string> chain{id};
  std::set<std::string> seen;
  std::function<bool(const std::string&)> walk = [&](const std::string& key) {
    chain.push_back(key);
    if (key == id) return true;
    // Each key is expanded once, which also ends the recursion on loops that do not pass through
    // id.
    if (seen.insert(key).second && !isInstalled(key)) {
      if (const Resource* r = findResource(key); r != nullptr && r->DependsOn) {
        for (const auto& next : *r->DependsOn) {
          if (walk(next)) return true;
        }
      }
    }
    // Dead ends leave the chain; on success nothing is popped, so it holds the full path.
    chain.pop_back();
    return false;
  };
  if (walk(dep)) return chain;
  return std::nullopt;
}

}  // namespace vl::download
