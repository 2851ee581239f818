#pragma once

// The application API: launching the three services in order, their
// running flags (/api/app/status) and readiness (/api/app/states), their
// output, stopping them.

#include <chrono>
#include <filesystem>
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
};

}  // namespace vl::server
