#include <filesystem>
#include <string>

#include "common/log.hpp"
#include "server/server.hpp"

namespace vl::server {

namespace {

// Fixed: the services' own ports, not the launcher's.
constexpr int kAPIPort = 8001;
constexpr int kBackendPort = 3001;
constexpr int kFrontendPort = 3000;

}  // namespace

void Server::handleAppLaunch(const Request&, Response& res) {
  namespace fs = std::filesystem;
  const fs::path root(cfg_.AppRoot);
  const std::string acestepDir =
      cfg_.ACESTEPPath.empty() ? (root / "engine").string() : cfg_.ACESTEPPath;

  // Each start is skipped once shutdown has begun: StopAll has run or is
  // about to, and nothing may be started behind it.
  if (!ctx_.done()) {
    if (auto r = proc_->StartACEStepAPI(acestepDir, kAPIPort); !r)
      logf("Failed to start ACE-Step API: {}", r.error());
  }
  if (sleepFor(ctx_, opts_.launchBackendPause)) {
    if (auto r = proc_->StartUIBackend((root / "app" / "backend").string(), kBackendPort); !r)
      logf("Failed to start UI backend: {}", r.error());
  }
  if (sleepFor(ctx_, opts_.launchFrontendPause)) {
    if (auto r = proc_->StartUIFrontend((root / "app" / "frontend").string(), kFrontendPort); !r)
      logf("Failed to start UI frontend: {}", r.error());
  }

  json::Value v;
  v["api"] = "http://localhost:8001";
  v["backend"] = "http://localhost:3001";
  v["status"] = "launched";
  v["url"] = "http://localhost:3000";
  writeJSON(res, v);
}

void Server::handleAppStatus(const Request&, Response& res) {
  // The running flags as they were (so {} with nothing started); each
  // service's readiness beside them.
  json::Value v = proc_->GetStatus();
  if (auto states = proc_->GetStates(); !states.empty()) v["states"] = states;
  writeJSON(res, v);
}

void Server::handleAppStop(const Request&, Response& res) {
  proc_->StopAll();
  json::Value v;
  v["status"] = "stopped";
  writeJSON(res, v);
}

}  // namespace vl::server
