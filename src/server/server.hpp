#pragma once

// The launcher's local control server, and the composition root: it builds
// every component, wires their callbacks, hands each handler group the
// components it uses, and starts and stops them in a fixed order.

#include <memory>
#include <mutex>
#include <thread>

#include "common/context.hpp"
#include "common/error.hpp"
#include "config/config.hpp"
#include "download/manager.hpp"
#include "http/server/http_server.hpp"
#include "http/server/router.hpp"
#include "manifest/manifest.hpp"
#include "network/monitor.hpp"
#include "network/throttler.hpp"
#include "process/manager.hpp"
#include "server/app_api.hpp"
#include "server/download_api.hpp"
#include "server/network_api.hpp"
#include "server/options.hpp"
#include "server/progress_queue.hpp"
#include "server/task_group.hpp"
#include "server/update_api.hpp"
#include "server/websocket.hpp"
#include "updater/updater.hpp"

namespace vl::server {

class Server {
 public:
  static Result<std::unique_ptr<Server>> New(const config::Config& cfg);
  static Result<std::unique_ptr<Server>> New(const config::Config& cfg, Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until Stop; no error when the listener ended because of Stop.
  Result<void> Start();
  // Takes everything down; safe before Start and more than once.
  void Stop();

  // Fired once the listener accepts connections.
  Signal listening() const { return listening_; }
  // The bound port once listening (useful with port 0).
  std::uint16_t boundPort() const;

 private:
  Server(const config::Config& cfg, manifest::Manifest m, Options opts);

  // The throttler, the monitor and the policy between them and the
  // downloads.
  void buildNetwork();
  // Every handler group on the router, the static UI behind them.
  void setupRoutes();
  // The HTTP options with the routes' body limits and a connection cap
  // that fits the process's descriptor limit.
  httpd::HttpServerOptions httpOptions() const;
  // Every request: the host and origin guards, then the route table.
  void serveHTTP(const Request& req, Response& res);
  // The process manager's options with the output and readiness
  // notifications wired to the WebSocket channel.
  process::Options processOptions(process::Options o);
  // Tells the count of `key`'s held-back lines once the service has been
  // silent for a while (a task of the group).
  void watchDropped(const std::string& key, std::shared_ptr<LogRateLimiter> limiter);

  config::Config cfg_;
  manifest::Manifest manifest_;
  std::unique_ptr<process::Manager> proc_;
  std::unique_ptr<download::DownloadManager> dm_;
  // Both read dm_ and go before it.
  std::unique_ptr<network::Monitor> netMon_;
  std::unique_ptr<network::SmartThrottler> throttler_;
  std::unique_ptr<updater::Updater> updater_;
  httpd::Router mux_;
  std::unique_ptr<httpd::HttpServer> http_;  // created by Start; guarded by mu_
  Context ctx_;
  CancelFunc cancel_;

  Options opts_;
  mutable std::mutex mu_;
  bool stopping_ = false;
  bool started_ = false;
  Signal listening_;
  Signal startDone_;
  std::thread broadcaster_;  // started by Start, joined by the destructor

  std::shared_ptr<TaskGroup> tasks_ = std::make_shared<TaskGroup>();
  // Progress events on their way to the clients; beyond 100 they are dropped.
  ProgressQueue progressChan_{100};

  // The handler groups; they go before the components they hold.
  std::unique_ptr<WebSocketChannel> ws_;
  std::unique_ptr<DownloadApi> downloads_;
  std::unique_ptr<AppApi> app_;
  std::unique_ptr<NetworkApi> network_;
  std::unique_ptr<UpdateApi> update_;
};

}  // namespace vl::server
