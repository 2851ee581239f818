#pragma once

// The launcher's local control server: the HTTP API, the static UI and the
// owner of every other component.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "common/context.hpp"
#include "common/error.hpp"
#include "config/config.hpp"
#include "download/manager.hpp"
#include "manifest/manifest.hpp"
#include "process/manager.hpp"
#include "server/app_logs.hpp"
#include "http/http_server.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "network/monitor.hpp"
#include "network/throttler.hpp"
#include "network/traffic.hpp"
#include "server/progress_queue.hpp"
#include "server/task_group.hpp"
#include "updater/updater.hpp"

namespace vl::server {

// Request bodies of every API route; larger ones are answered 413 unread.
inline constexpr std::uint64_t kApiBodyLimit = 64 * 1024;

// The HTTP layer's types, as every API handler uses them.
using httpd::Handler;
using httpd::Request;
using httpd::Response;
using httpd::writeError;
using httpd::writeJSON;

struct Options {
  // How long Stop waits for requests in progress.
  std::chrono::milliseconds shutdownTimeout{5000};
  // Port 0 (a free port chosen by the system) is refused unless set.
  bool allowEphemeralPort = false;
  httpd::HttpServerOptions http;
  // Timings and sizes of the download manager. The hub endpoints are taken
  // from the configuration.
  download::Options download;
  // Limit of a synchronous on-demand download.
  std::chrono::milliseconds onDemandTimeout = std::chrono::minutes(30);
  // A WebSocket client that takes longer than this to accept one message
  // (it stopped reading) is dropped, and so is one that lets more than
  // wsMaxQueuedBytes of messages wait for it.
  std::chrono::milliseconds wsWriteTimeout{10000};
  std::size_t wsMaxQueuedBytes = 4u << 20;
  // A client silent for this long is pinged, and dropped when it stays
  // silent for as long again.
  std::chrono::milliseconds wsPingInterval{30000};
  // Larger messages from a client end its connection.
  std::size_t wsMaxMessageBytes = 64 * 1024;
  // Download runs started through the API at once; beyond them a start or
  // on-demand request is answered 503.
  std::size_t maxDownloadRuns = 32;
  // An application launch pauses before the UI backend and before the UI
  // frontend, so each service finds the one before it listening.
  std::chrono::milliseconds launchBackendPause{3000};
  std::chrono::milliseconds launchFrontendPause{2000};
  // Restart pauses of the application's services.
  process::Options process;
  // Lines of the services' output on the WebSocket channel.
  LogRateOptions appLogRate;
  // The network monitor (its probe URL is the configuration's), the
  // throttler (its counters follow "smart_throttle" unless set here), the
  // machine's traffic counters, and the pause after an address change.
  network::MonitorOptions monitor;
  network::ThrottlerOptions throttler;
  network::TrafficOptions traffic;
  std::chrono::milliseconds autoResumeDelay{5000};
  // The self-updater's timings and OS facts; its key comes from the
  // configuration.
  updater::Options updater;
  // Pause between the "applying" answer and the swap, so the answer
  // reaches the client.
  std::chrono::milliseconds updateApplyDelay{1000};
};

class WsConn;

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

  void setupRoutes();
  // The HTTP options with the routes' body limits and a connection cap
  // that fits the process's descriptor limit.
  httpd::HttpServerOptions httpOptions() const;
  // Every request: the host and origin guards, then the route table.
  void serveHTTP(const Request& req, Response& res);

  // Download API.
  void handleManifest(const Request& req, Response& res);
  void handleStatus(const Request& req, Response& res);
  void handleDownloadStart(const Request& req, Response& res);
  void handleDownloadPause(const Request& req, Response& res);
  void handleDownloadResume(const Request& req, Response& res);
  void handleOnDemandDownload(const Request& req, Response& res);
  // Runs `fn` on a detached thread counted by `tasks_` and `runs_`: busy
  // when maxDownloadRuns are under way or no thread could be started.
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

  // Application API.
  void handleAppLaunch(const Request& req, Response& res);
  void handleAppStatus(const Request& req, Response& res);
  void handleAppStop(const Request& req, Response& res);
  void handleAppLogs(const Request& req, Response& res);
  // The process manager's options with the output and readiness
  // notifications wired to the WebSocket channel.
  process::Options processOptions(process::Options o);
  // Network: the monitor, the throttler and the policy between them and
  // the downloads; the network API.
  void buildNetwork();
  void handleNetworkStatus(const Request& req, Response& res);
  void handleNetworkThrottle(const Request& req, Response& res);
  // Update API.
  void handleUpdateCheck(const Request& req, Response& res);
  void handleUpdateApply(const Request& req, Response& res);

  // WebSocket event channel.
  void handleWebSocket(const Request& req, Response& res);
  void broadcastProgress();
  void broadcastStatusChange(const std::string& id, const std::string& status);
  void broadcastNetworkStatus(const std::string& status);
  void broadcastMessage(const json::Value& msg);
  void closeAllWSClients();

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
  std::atomic<std::size_t> runs_{0};  // download runs under way

  std::mutex wsMu_;  // guards wsClients_ and wsClosed_; never held across a write
  std::set<std::shared_ptr<WsConn>> wsClients_;
  bool wsClosed_ = false;  // set by closeAllWSClients: later upgrades are turned away
  // Progress events on their way to the clients; beyond 100 they are dropped.
  ProgressQueue progressChan_{100};
};

}  // namespace vl::server
