#pragma once

// The application API: launching the three services in order, their
// running flags (/api/app/status) and readiness (/api/app/states), their
// output, stopping them. A stop ends a launch under way: what it started
// is stopped and nothing more is started.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>

#include "common/context.hpp"
#include "http/server/router.hpp"
#include "process/manager.hpp"
#include "server/options.hpp"

namespace vl::server {

class AppApi {
 public:
  struct Settings {
    std::filesystem::path appRoot;
    std::string acestepPath;  // the engine's folder; empty: engine/ of the root
    // Pauses before the UI backend and before the UI frontend.
    std::chrono::milliseconds backendPause{3000};
    std::chrono::milliseconds frontendPause{2000};
    // A stop answers once the services are gone, or after this long.
    std::chrono::milliseconds stopWait{10000};
  };

  // Nothing is started once `ctx` has ended.
  AppApi(process::Manager& proc, Context ctx, Settings settings);

  void addRoutes(httpd::Router& mux);

 private:
  void handleAppLaunch(const Request& req, Response& res);
  void handleAppStatus(const Request& req, Response& res);
  void handleAppStates(const Request& req, Response& res);
  void handleAppStop(const Request& req, Response& res);
  void handleAppLogs(const Request& req, Response& res);  // app_logs.cpp

  process::Manager& proc_;
  Context ctx_;
  Settings settings_;
  // The context of the launches under way; a stop cancels it and makes a
  // fresh one for the launches after it.
  std::mutex launchMu_;
  Context launchCtx_;
  CancelFunc cancelLaunches_;
};

}  // namespace vl::server
