#pragma once

// The launcher's local control server: the HTTP API, the static UI and the
// owner of every other component.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/context.hpp"
#include "common/error.hpp"
#include "config/config.hpp"
#include "manifest/manifest.hpp"
#include "server/http.hpp"
#include "server/http_server.hpp"
#include "server/router.hpp"

namespace vl::server {

struct Options {
  // How long Stop waits for requests in progress.
  std::chrono::milliseconds shutdownTimeout{5000};
  // Port 0 (a free port chosen by the system) is refused unless set.
  bool allowEphemeralPort = false;
  HttpServerOptions http;
};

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
  // Every request: the host and origin guards, then the route table.
  void serveHTTP(const Request& req, Response& res);

  void handleManifest(const Request& req, Response& res);

  config::Config cfg_;
  manifest::Manifest manifest_;
  Router mux_;
  std::unique_ptr<HttpServer> http_;  // created by Start; guarded by mu_
  Context ctx_;
  CancelFunc cancel_;

  Options opts_;
  mutable std::mutex mu_;
  bool stopping_ = false;
  bool started_ = false;
  Signal listening_;
  Signal startDone_;
};

}  // namespace vl::server
