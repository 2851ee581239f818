#include <filesystem>
#include <string>
#include <tuple>

#include "common/log.hpp"
#include "server/app_api.hpp"
#include "sys/text.hpp"

namespace vl::server {

namespace {

// Fixed: the services' own ports, not the launcher's.
constexpr int kAPIPort = 8001;
constexpr int kBackendPort = 3001;
constexpr int kFrontendPort = 3000;

}  // namespace

AppApi::AppApi(process::Manager& proc, Context ctx, Settings settings)
    : proc_(proc), ctx_(std::move(ctx)), settings_(std::move(settings)) {
  std::tie(launchCtx_, cancelLaunches_) = withCancel(ctx_);
}

void AppApi::addRoutes(httpd::Router& mux) {
  mux.handle("/api/app/launch", bindHandler(this, &AppApi::handleAppLaunch), true);
  mux.handle("/api/app/status", bindHandler(this, &AppApi::handleAppStatus));
  mux.handle("/api/app/states", bindHandler(this, &AppApi::handleAppStates));
  mux.handle("/api/app/stop", bindHandler(this, &AppApi::handleAppStop), true);
  mux.handle("/api/app/logs", bindHandler(this, &AppApi::handleAppLogs));
}

void AppApi::handleAppLaunch(const Request&, Response& res) {
  namespace fs = std::filesystem;
  const fs::path& root = settings_.appRoot;
  const fs::path acestepDir =
      settings_.acestepPath.empty() ? root / "engine" : sys::toPath(settings_.acestepPath);

  // Each start is skipped once a stop or the shutdown has come: StopAll has
  // run or is about to, and nothing may be started behind it. The manager
  // checks the context again under its lock.
  Context launch;
  {
    std::lock_guard lock(launchMu_);
    launch = launchCtx_;
  }
  auto logFailure = [&](const char* what, const Result<void>& r) {
    if (!r && !launch.done()) logf("Failed to start {}: {}", what, r.error());
  };
  if (!launch.done()) logFailure("ACE-Step API", proc_.StartACEStepAPI(acestepDir, kAPIPort, launch));
  if (sleepFor(launch, settings_.backendPause))
    logFailure("UI backend", proc_.StartUIBackend(root / "app" / "backend", kBackendPort, launch));
  if (sleepFor(launch, settings_.frontendPause))
    logFailure("UI frontend", proc_.StartUIFrontend(root / "app" / "frontend", kFrontendPort, launch));

  json::Value v;
  v["api"] = "http://localhost:8001";
  v["backend"] = "http://localhost:3001";
  // A launch a stop cut short says so.
  v["status"] = launch.done() ? "stopped" : "launched";
  v["url"] = "http://localhost:3000";
  writeJSON(res, v);
}

void AppApi::handleAppStatus(const Request&, Response& res) {
  // Service key -> running, and nothing else: clients read it as that map.
  writeJSON(res, json::Value(proc_.GetStatus()));
}

void AppApi::handleAppStates(const Request&, Response& res) {
  // The same keys -> "starting", "ready" or "failed".
  writeJSON(res, json::Value(proc_.GetStates()));
}

void AppApi::handleAppStop(const Request&, Response& res) {
  {
    std::lock_guard lock(launchMu_);
    cancelLaunches_();
    std::tie(launchCtx_, cancelLaunches_) = withCancel(ctx_);
  }
  // "stopped" once nothing of them runs (or the wait is up).
  if (!proc_.StopAllAndWait(settings_.stopWait))
    logf("[Process] Some services are still ending after {}", formatDuration(settings_.stopWait));
  json::Value v;
  v["status"] = "stopped";
  writeJSON(res, v);
}

}  // namespace vl::server
