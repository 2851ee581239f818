#pragma once

// The download API: the manifest, every resource's state, starting,
// pausing and resuming downloads, and on-demand downloads that may be
// waited for.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "common/context.hpp"
#include "common/error.hpp"
#include "download/manager.hpp"
#include "http/server/router.hpp"
#include "manifest/manifest.hpp"
#include "server/options.hpp"
#include "server/task_group.hpp"

namespace vl::server {

class DownloadApi {
 public:
  struct Limits {
    // Runs started through the API at once; beyond them 503.
    std::size_t maxRuns = 32;
    // Limit of a synchronous on-demand download.
    std::chrono::milliseconds onDemandTimeout{std::chrono::minutes(30)};
  };

  // Runs are counted by `tasks` and end with `ctx`.
  DownloadApi(const manifest::Manifest& manifest, download::DownloadManager& dm, Context ctx,
              std::shared_ptr<TaskGroup> tasks, Limits limits);

  void addRoutes(httpd::Router& mux);

 private:
  void handleManifest(const Request& req, Response& res);
  void handleStatus(const Request& req, Response& res);
  void handleDownloadStart(const Request& req, Response& res);
  void handleDownloadPause(const Request& req, Response& res);
  void handleDownloadResume(const Request& req, Response& res);
  void handleOnDemandDownload(const Request& req, Response& res);
  // Runs `fn` on a detached thread counted by `tasks_` and `runs_`: busy
  // when maxRuns are under way or no thread could be started.
  enum class Spawn { started, busy, stopping };
  template <class Fn>
  Spawn spawnTask(Fn fn);
  // The steps of an on-demand download: a run in the background, or a run
  // the request waits for and whose outcome becomes the answer.
  struct OnDemandOutcome {
    Spawn spawned = Spawn::started;
    std::optional<Result<void>> result;  // empty: none before the time limit
    bool timedOut = false;
  };
  void startOnDemand(Response& res, const std::string& id, const std::string& priority);
  OnDemandOutcome runOnDemand(const std::string& id, const std::string& priority);
  void answerOnDemand(Response& res, const std::string& id, const OnDemandOutcome& o) const;

  const manifest::Manifest& manifest_;
  download::DownloadManager& dm_;
  Context ctx_;
  std::shared_ptr<TaskGroup> tasks_;
  Limits limits_;
  std::atomic<std::size_t> runs_{0};  // download runs under way
};

}  // namespace vl::server
