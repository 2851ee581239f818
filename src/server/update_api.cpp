#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "server/update_api.hpp"

namespace vl::server {

UpdateApi::UpdateApi(updater::Updater& updater, Context ctx, std::shared_ptr<TaskGroup> tasks,
                     std::chrono::milliseconds applyDelay)
    : updater_(updater), ctx_(std::move(ctx)), tasks_(std::move(tasks)), applyDelay_(applyDelay) {}

void UpdateApi::addRoutes(httpd::Router& mux) {
  mux.handle("/api/update/check", bindHandler(this, &UpdateApi::handleUpdateCheck));
  mux.handle("/api/update/apply", bindHandler(this, &UpdateApi::handleUpdateApply), true);
}

void UpdateApi::handleUpdateCheck(const Request&, Response& res) {
  auto info = updater_.CheckUpdate(ctx_);
  if (!info) {
    writeError(res, 500, fmt::format("Update check failed: {}", info.error()));
    return;
  }
  json::Value v;
  if (!*info) {
    v["message"] = "Current version is up to date";
    v["update_available"] = false;
  } else {
    const updater::VersionInfo& i = **info;
    v["download_url"] = i.DownloadURL;
    v["force_update"] = i.ForceUpdate;
    v["release_notes"] = i.ReleaseNotes;
    v["update_available"] = true;
    v["updated_at"] = json::formatRFC3339(i.UpdatedAt);
    v["version"] = i.Version;
    // Offered as any other version is, but apply will refuse it: say so.
    if (auto ok = updater_.CheckInstallable(i); !ok) v["message"] = ok.error().message();
  }
  // The update script put this launcher back: which version and why, so
  // that the page can say so rather than claim the update.
  if (const auto& note = updater_.rollbackNote()) {
    json::Value r;
    r["reason"] = note->reason;
    r["version"] = note->version;
    v["rolled_back"] = std::move(r);
  }
  writeJSON(res, v);
}

void UpdateApi::handleUpdateApply(const Request&, Response& res) {
  // Two applies would write the same files: the second is refused before
  // it touches anything.
  auto lease = updater_.TryBeginUpdate();
  if (!lease) {
    writeError(res, 409, "Update already in progress");
    return;
  }
  auto info = updater_.CheckUpdate(ctx_);
  if (!info) {
    writeError(res, 500, fmt::format("Update check failed: {}", info.error()));
    return;
  }
  if (!*info) {
    writeError(res, 400, "No update available");
    return;
  }
  if (auto ok = updater_.CheckInstallable(**info); !ok) {
    writeError(res, 400, ok.error().message());
    return;
  }
  auto path = updater_.DownloadUpdate(**info, ctx_);
  if (!path) {
    writeError(res, 500, fmt::format("Download failed: {}", path.error()));
    return;
  }
  // The backup and the script before the answer: a failure there is the
  // answer, not a line in the log behind an "applying" that never ends.
  auto prepared = updater_.PrepareUpdate(*path);
  if (!prepared) {
    logf("Update apply failed: {}", prepared.error());
    writeError(res, 500, fmt::format("Update apply failed: {}", prepared.error()));
    return;
  }

  auto member = tasks_->enter();
  if (!member) {
    writeError(res, 503, "Server is shutting down");
    return;
  }
  try {
    // The lease stays held until the process ends or the apply fails.
    std::thread([this, member = std::move(*member), lease = std::move(*lease),
                 prepared = std::move(*prepared)] {
      // Time for the answer to reach the client; a shutdown meanwhile wins.
      if (!sleepFor(ctx_, applyDelay_)) return;
      if (auto r = updater_.StartUpdate(prepared); !r) logf("Update apply failed: {}", r.error());
    }).detach();
  } catch (const std::system_error& e) {
    logf("Update apply failed: {}", e.what());
    writeError(res, 500, "Internal Server Error");
    return;
  }
  json::Value v;
  v["message"] = "Update downloaded, applying and restarting...";
  v["status"] = "applying";
  writeJSON(res, v);
}

}  // namespace vl::server
