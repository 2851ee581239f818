#include "server/server.hpp"

#include <filesystem>

#include "common/log.hpp"
#include "server/guards.hpp"
#include "server/static_files.hpp"

namespace vl::server {

Result<std::unique_ptr<Server>> Server::New(const config::Config& cfg) { return New(cfg, Options{}); }

Result<std::unique_ptr<Server>> Server::New(const config::Config& cfg, Options opts) {
  auto m = manifest::Load(cfg.ManifestPath);
  if (!m) return fail(Error::wrap(m.error(), "failed to load manifest: {}", m.error()));

  // The context, router and record; components join here as they arrive.
  std::unique_ptr<Server> s(new Server(cfg, std::move(*m), opts));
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
  http_.reset();
}

void Server::setupRoutes() {
  using Method = void (Server::*)(const Request&, Response&);
  struct RouteEntry {
    const char* path;
    Method handler;
    bool postOnly;
  };
  static constexpr RouteEntry kRoutes[] = {
      {"/api/manifest", &Server::handleManifest, false},
  };
  for (const auto& r : kRoutes) {
    mux_.handle(r.path, [this, h = r.handler](const Request& q, Response& w) { (this->*h)(q, w); },
                r.postOnly);
  }
  mux_.setFallback([files = FileServer(std::filesystem::path(cfg_.AppRoot) / "ui")](
                       const Request& q, Response& w) { files.serve(q, w); });
}

void Server::serveHTTP(const Request& req, Response& res) {
  if (!hostAllowed(req.host, cfg_.AllowedHosts)) {
    writeError(res, 403, "Forbidden host");
    return;
  }
  if (req.method == "POST" &&
      !originAllowed(req.headers.get("Origin"), req.host, cfg_.AllowedOrigins)) {
    writeError(res, 403, "Forbidden origin");
    return;
  }
  mux_.dispatch(req, res);
}

Result<void> Server::Start() {
  const std::int64_t minPort = opts_.allowEphemeralPort ? 0 : 1;
  HttpServer* h = nullptr;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return {};
    started_ = true;
  }
  struct Done {
    Signal s;
    ~Done() { s.fire(); }
  } done{startDone_};

  if (cfg_.Port < minPort || cfg_.Port > 65535)
    return fail("listen tcp :{}: invalid port", cfg_.Port);

  // 1. The HTTP server. It binds before anything else starts, so a port
  // in use leaves nothing running.
  std::vector<ListenEndpoint> endpoints;
  if (cfg_.ListenAddress.empty())
    endpoints = {{"127.0.0.1", false}, {"::1", true}};
  else
    endpoints = {{cfg_.ListenAddress, false}};
  {
    std::lock_guard lock(mu_);
    if (stopping_) return {};
    auto srv = std::make_unique<HttpServer>(
        [this](const Request& q, Response& w) { serveHTTP(q, w); }, opts_.http);
    if (auto r = srv->Listen(endpoints, static_cast<std::uint16_t>(cfg_.Port)); !r) return r;
    http_ = std::move(srv);
    h = http_.get();
  }

  // 2. (progress broadcaster)
  // 3. (network monitor, then throttler)

  // 4. Serve until Stop closes the listener.
  listening_.fire();
  return h->Serve();
}

void Server::Stop() {
  HttpServer* h = nullptr;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    h = http_.get();
  }
  // 1. Cancel the server context: download runs end at their next wait.
  cancel_();
  // 2-4. (network monitor, throttler, managed processes)
  // 5. Graceful shutdown of HTTP; the outcome is not examined.
  if (h != nullptr) (void)h->Shutdown(opts_.shutdownTimeout);
  // 6. (WebSocket clients)
}

std::uint16_t Server::boundPort() const {
  std::lock_guard lock(mu_);
  return http_ ? http_->port() : 0;
}

}  // namespace vl::server
