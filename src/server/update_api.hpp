#pragma once

// The update API: asks the updater whether a newer launcher exists, and
// has it downloaded, verified and put in place.

#include <chrono>
#include <memory>

#include "common/context.hpp"
#include "http/server/router.hpp"
#include "server/options.hpp"
#include "server/task_group.hpp"
#include "updater/updater.hpp"

namespace vl::server {

class UpdateApi {
 public:
  // The apply runs on a task counted by `tasks`, `applyDelay` after its
  // answer, unless `ctx` ends first.
  UpdateApi(updater::Updater& updater, Context ctx, std::shared_ptr<TaskGroup> tasks,
            std::chrono::milliseconds applyDelay);

  void addRoutes(httpd::Router& mux);

 private:
  void handleUpdateCheck(const Request& req, Response& res);
  void handleUpdateApply(const Request& req, Response& res);

  updater::Updater& updater_;
  Context ctx_;
  std::shared_ptr<TaskGroup> tasks_;
  std::chrono::milliseconds applyDelay_;
};

}  // namespace vl::server
