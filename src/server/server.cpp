#include "server/server.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "common/log.hpp"
#include "common/scope_guard.hpp"
#include "common/version.hpp"
#include "http/server/guards.hpp"
#include "http/server/static_files.hpp"
#include "network/traffic.hpp"
#include "platform/platform.hpp"
#include "platform/ports.hpp"
#include "server/disk_api.hpp"
#include "server/identity_api.hpp"

namespace vl::server {

Result<std::unique_ptr<Server>> Server::New(const config::Config& cfg) { return New(cfg, Options{}); }

Result<std::unique_ptr<Server>> Server::New(const config::Config& cfg, Options opts) {
  auto m = manifest::Load(cfg.ManifestPath);
  if (!m) return fail(Error::wrap(m.error(), "failed to load manifest: {}", m.error()));

  if (!opts.systemProxy) opts.systemProxy = std::make_shared<platform::SystemProxy>();

  // The server context comes with the record.
  std::unique_ptr<Server> s(new Server(cfg, std::move(*m), opts));

  // The download manager, reading the manifest into its own model.
  download::Options dopts = opts.download;
  dopts.systemProxy = opts.systemProxy;
  dopts.huggingFaceEndpoint = cfg.HuggingFaceEndpoint;
  dopts.modelScopeEndpoint = cfg.ModelScopeEndpoint;
  dopts.huggingFaceToken = cfg.HuggingFaceToken;
  dopts.segmentedMinSize = cfg.SegmentedMinSize;
  dopts.connectionsPerFile = static_cast<int>(std::clamp<std::int64_t>(cfg.ConnectionsPerFile, 1, 16));
  auto dm = download::DownloadManager::NewDownloadManager(cfg.ManifestPath, cfg.StatePath,
                                                          cfg.AppRoot, cfg.SpeedLimit, dopts);
  if (!dm) return fail(Error::wrap(dm.error(), "failed to create download manager: {}", dm.error()));
  s->dm_ = std::move(*dm);

  // The self-updater, comparing the feed with this build's version.
  updater::Options uopts = opts.updater;
  uopts.systemProxy = opts.systemProxy;
  uopts.updatePublicKey = cfg.UpdatePublicKey;
  // The new launcher must answer here before the update script drops the
  // backup: this launcher's own address, on loopback when it listens on all.
  if (uopts.answerURL.empty()) {
    std::string host = cfg.ListenAddress;
    if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
    else if (host == "::") host = "::1";
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    uopts.answerURL = fmt::format("http://{}:{}/api/launcher", host, cfg.Port);
  }
  uopts.beforeExit = [srv = s.get(), wait = opts.servicesStopWait] {
    if (srv->proc_ && !srv->proc_->StopAllAndWait(wait))
      logf("[Process] Some services are still ending; the update goes on without waiting for them");
  };
  s->updater_ = updater::Updater::New(kVersion, cfg.UpdateFeedURL, cfg.AppRoot, uopts);

  // The WebSocket channel; the network and download notifications below
  // broadcast through it.
  s->ws_ = std::make_unique<WebSocketChannel>(
      WsOptions{.writeTimeout = opts.wsWriteTimeout,
                .maxQueuedBytes = opts.wsMaxQueuedBytes,
                .pingInterval = opts.wsPingInterval,
                .handshakeTimeout = opts.http.headerTimeout,
                .maxMessageBytes = opts.wsMaxMessageBytes},
      cfg.AllowedOrigins);

  // The process manager: an empty table; its spawner thread waits for work.
  s->proc_ = process::Manager::NewManager(cfg.AppRoot, s->processOptions(opts.process));

  // The throttler, the network monitor and the network policy.
  s->buildNetwork();

  // The handler groups, each with the components it uses.
  s->downloads_ = std::make_unique<DownloadApi>(
      s->manifest_, *s->dm_, s->ctx_, s->tasks_,
      DownloadApi::Limits{.maxRuns = opts.maxDownloadRuns, .onDemandTimeout = opts.onDemandTimeout});
  s->app_ = std::make_unique<AppApi>(*s->proc_, s->ctx_,
                                     AppApi::Settings{.appRoot = cfg.AppRoot,
                                                      .acestepPath = cfg.ACESTEPPath,
                                                      .backendPause = opts.launchBackendPause,
                                                      .frontendPause = opts.launchFrontendPause,
                                                      .stopWait = opts.servicesStopWait});
  s->network_ = std::make_unique<NetworkApi>(*s->netMon_, *s->throttler_, cfg.SmartThrottle,
                                             opts.systemProxy);
  s->update_ = std::make_unique<UpdateApi>(*s->updater_, s->ctx_, s->tasks_, opts.updateApplyDelay);

  // Notifications of the download manager. They run on tasks of their
  // own that may outlive the server, hence the task group.
  Server* srv = s.get();
  s->dm_->AddProgressCallback([srv, tasks = s->tasks_](const download::ProgressEvent& ev) {
    auto member = tasks->enter();
    if (!member) return;
    (void)srv->progressChan_.tryPush(ev);  // a full queue drops the event
  });
  s->dm_->AddStatusCallback(
      [srv, tasks = s->tasks_](const std::string& id, const std::string& status) {
        auto member = tasks->enter();
        if (!member) return;
        srv->ws_->broadcastStatusChange(id, status);
      });

  // The route table.
  s->setupRoutes();
  return s;
}

Server::Server(const config::Config& cfg, manifest::Manifest m, Options opts)
    : cfg_(cfg), manifest_(std::move(m)), opts_(opts) {
  auto [ctx, cancel] = withCancel(Context::background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

Server::~Server() {
  Stop();
  bool started;
  {
    std::lock_guard lock(mu_);
    started = started_;
  }
  // Start returns promptly once the listener is closed; the HTTP server
  // must outlive it.
  if (started) startDone_.wait();
  if (broadcaster_.joinable()) broadcaster_.join();
  // Download runs end at their next wait now that the context is cancelled.
  tasks_->closeAndWait();
  http_.reset();
}

void Server::buildNetwork() {
  // The callbacks run on tasks of their own that may outlive the server;
  // each enters the task group first, as the download notifications do.
  Server* srv = this;
  auto tasks = tasks_;

  // The throttler drives the dynamic speed limit. Without "smart_throttle"
  // its counters stay at zero and it never leaves level none.
  network::ThrottlerOptions topts = opts_.throttler;
  if (!topts.counters && cfg_.SmartThrottle) {
    network::TrafficOptions tr = opts_.traffic;
    tr.ownBytes = [dm = dm_.get()] { return dm->BytesTransferred(); };
    auto traffic = std::make_shared<network::OtherTraffic>(std::move(tr));
    topts.counters = [traffic] {
      return std::pair<std::int64_t, std::int64_t>{0, traffic->total()};
    };
  }
  throttler_ = network::NewSmartThrottler(network::DefaultThrottleConfig(), std::move(topts));
  throttler_->SetOnThrottleChange([srv, tasks](network::ThrottleLevel level, std::int64_t limit) {
    auto member = tasks->enter();
    if (!member) return;
    srv->dm_->SetDynamicSpeedLimit(limit);
    logf("[Server] Throttle level: {}, speed limit: {} bytes/s\n", network::String(level), limit);
  });

  network::MonitorOptions mopts = opts_.monitor;
  mopts.testURL = cfg_.ProbeURL;
  mopts.systemProxy = opts_.systemProxy;
  netMon_ = network::NewMonitor(std::move(mopts));

  auto pauseAll = [srv, tasks] {
    if (auto member = tasks->enter()) srv->dm_->PauseAll();
  };
  auto resumeAll = [srv, tasks] {
    if (auto member = tasks->enter()) srv->dm_->ResumeAll();
  };
  auto policy = network::PauseOnNetworkSwitch(
      pauseAll, resumeAll, {.autoResumeDelay = opts_.autoResumeDelay, .ctx = ctx_});
  netMon_->SetCallbacks(
      [tasks, policy, proxies = opts_.systemProxy](network::NetworkState oldState,
                                                   network::NetworkState newState) {
        auto member = tasks->enter();
        if (!member) return;
        // Another network may have another proxy, or configuration script.
        proxies->forget();
        policy(std::move(oldState), std::move(newState));
      },
      [srv, tasks] {
        auto member = tasks->enter();
        if (!member) return;
        srv->dm_->PauseAll();
        logf("[Network] Disconnected, downloads paused");
        srv->ws_->broadcastNetworkStatus("disconnected");
      },
      [srv, tasks] {
        auto member = tasks->enter();
        if (!member) return;
        logf("[Network] Reconnected, resuming downloads");
        srv->dm_->ResumeAll();
        srv->ws_->broadcastNetworkStatus("reconnected");
      });
}

void Server::setupRoutes() {
  downloads_->addRoutes(mux_);
  app_->addRoutes(mux_);
  network_->addRoutes(mux_);
  update_->addRoutes(mux_);
  ws_->addRoutes(mux_);
  mux_.handle("/api/disk", [this](const Request&, Response& w) { handleDiskSpace(cfg_.AppRoot, w); });
  mux_.handle("/api/launcher", [](const Request&, Response& w) { handleLauncherIdentity(w); });
  // Every route, present and future, takes small bodies only.
  mux_.setBodyLimit(kApiBodyLimit);
  mux_.setFallback([files = httpd::FileServer(cfg_.AppRoot / "ui")](
                       const Request& q, Response& w) { files.serve(q, w); });
}

void Server::serveHTTP(const Request& req, Response& res) {
  if (!httpd::hostAllowed(req.host, cfg_.AllowedHosts)) {
    writeError(res, 403, "Forbidden host");
    return;
  }
  if (req.method == "POST" &&
      !httpd::originAllowed(req.headers.get("Origin"), req.host, cfg_.AllowedOrigins)) {
    writeError(res, 403, "Forbidden origin");
    return;
  }
  mux_.dispatch(req, res);
}

Result<void> Server::Start() {
  const std::int64_t minPort = opts_.allowEphemeralPort ? 0 : 1;
  httpd::HttpServer* h = nullptr;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return {};
    started_ = true;
  }
  ScopeGuard done([s = startDone_] { s.fire(); });

  if (cfg_.Port < minPort || cfg_.Port > 65535)
    return fail("listen tcp :{}: invalid port", cfg_.Port);

  // The HTTP server. It binds before anything else starts, so a port
  // in use leaves nothing running.
  std::vector<httpd::ListenEndpoint> endpoints;
  if (cfg_.ListenAddress.empty())
    endpoints = {{"127.0.0.1", false}, {"::1", true}};
  else
    endpoints = {{cfg_.ListenAddress, false}};
  {
    std::lock_guard lock(mu_);
    if (stopping_) return {};
    auto srv = std::make_unique<httpd::HttpServer>(
        [this](const Request& q, Response& w) { serveHTTP(q, w); }, httpOptions());
    if (auto r = srv->Listen(endpoints, static_cast<std::uint16_t>(cfg_.Port)); !r) {
      if (!r.error().is(ErrorCode::access_denied)) return r;
      return fail(Error::wrap(r.error(),
                              "{} ({}); choose another port with LAUNCHER_PORT or \"port\" in "
                              "config/settings.json",
                              r.error(), platform::portRefusedReason(static_cast<int>(cfg_.Port))));
    }
    http_ = std::move(srv);
    h = http_.get();
  }

  // The progress broadcaster; it ends with the server context.
  try {
    std::thread t([this] { ws_->broadcastProgress(progressChan_, ctx_); });
    std::lock_guard lock(mu_);
    broadcaster_ = std::move(t);
  } catch (const std::system_error& e) {
    return fail("cannot start the progress broadcaster: {}", e.what());
  }
  // The network monitor, then the throttler; each runs its own loop.
  netMon_->Start();
  throttler_->Start();
  // Serve until Stop closes the listener.
  listening_.fire();
  return h->Serve();
}

httpd::HttpServerOptions Server::httpOptions() const {
  httpd::HttpServerOptions o = opts_.http;
  o.bodyLimit = [this](std::string_view path) { return mux_.bodyLimit(path); };
  // Connections stop short of the descriptor limit, leaving room for the
  // state file, downloads and child processes.
  const std::uint64_t fds = platform::descriptorLimit();
  const std::uint64_t room = fds > 256 ? fds - std::max<std::uint64_t>(128, fds / 4) : fds / 2;
  o.maxConnections = static_cast<std::size_t>(std::min<std::uint64_t>(o.maxConnections, room));
  return o;
}

void Server::Stop() {
  httpd::HttpServer* h = nullptr;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    h = http_.get();
  }
  // Cancel the server context: download runs end at their next wait.
  cancel_();
  // The monitor (a check under way finishes first), then the throttler.
  if (netMon_) netMon_->Stop();
  if (throttler_) throttler_->Stop();
  // Every service, with whatever it started.
  if (proc_) proc_->StopAll();
  // Graceful shutdown of HTTP; the outcome is not examined.
  if (h != nullptr) (void)h->Shutdown(opts_.shutdownTimeout);
  // WebSocket connections left the HTTP server's keeping; close them here.
  if (ws_) ws_->closeAll();
}

std::uint16_t Server::boundPort() const {
  std::lock_guard lock(mu_);
  return http_ ? http_->port() : 0;
}

}  // namespace vl::server
