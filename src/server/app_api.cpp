#include <filesystem>
#include <string>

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
    : proc_(proc), ctx_(std::move(ctx)), settings_(std::move(settings)) {}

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

  // Each start is skipped once shutdown has begun: StopAll has run or is
  // about to, and nothing may be started behind it.
  if (!ctx_.done()) {
    if (auto r = proc_.StartACEStepAPI(acestepDir, kAPIPort); !r)
      logf("Failed to start ACE-Step API: {}", r.error());
  }
  if (sleepFor(ctx_, settings_.backendPause)) {
    if (auto r = proc_.StartUIBackend(root / "app" / "backend", kBackendPort); !r)
      logf("Failed to start UI backend: {}", r.error());
  }
  if (sleepFor(ctx_, settings_.frontendPause)) {
    if (auto r = proc_.StartUIFrontend(root / "app" / "frontend", kFrontendPort); !r)
      logf("Failed to start UI frontend: {}", r.error());
  }

  json::Value v;
  v["api"] = "http://localhost:8001";
  v["backend"] = "http://localhost:3001";
  v["status"] = "launched";
  v["url"] = "http://localhost:3000";
  writeJSON(res, v);
}

void AppApi::handleAppStatus(const Request&, Response& res) {
  // Service key -> running, and nothing else: clients read it as that map.
  writeJSON(res, json::Value(proc_.GetStatus()));
}

void AppApi::handleAppStates(const Request&, Response& res) {
  // The same keys -> "starting", "ready", "stopped" or "failed".
  writeJSON(res, json::Value(proc_.GetStates()));
}

void AppApi::handleAppStop(const Request&, Response& res) {
  proc_.StopAll();
  json::Value v;
  v["status"] = "stopped";
  writeJSON(res, v);
}

}  // namespace vl::server
