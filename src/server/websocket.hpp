#pragma once

// The WebSocket event channel: the "/ws" upgrade, the client set and the
// broadcasts of progress, status changes and network events.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/json.hpp"
#include "http/server/router.hpp"
#include "server/options.hpp"
#include "server/progress_queue.hpp"

namespace vl::server {

class WsConn;

struct WsOptions {
  std::chrono::milliseconds writeTimeout{10000};
  std::size_t maxQueuedBytes = 4u << 20;
  std::chrono::milliseconds pingInterval{30000};
  std::chrono::milliseconds handshakeTimeout{30000};
  std::size_t maxMessageBytes = 64 * 1024;
};

class WebSocketChannel {
 public:
  // `allowedOrigins`: origins accepted besides the server's own host.
  WebSocketChannel(WsOptions opts, std::vector<std::string> allowedOrigins);

  void addRoutes(httpd::Router& mux);

  // Sends every event of `queue` to every client until `ctx` ends.
  void broadcastProgress(ProgressQueue& queue, const Context& ctx);
  void broadcastStatusChange(const std::string& id, const std::string& status);
  void broadcastNetworkStatus(const std::string& status);
  // `latestOf`: a message that replaces the one still queued under that key.
  void broadcastMessage(const json::Value& msg, const std::string& latestOf = {});
  // Closes every client and turns later upgrades away.
  void closeAll();

 private:
  void handleWebSocket(const Request& req, Response& res);

  WsOptions opts_;
  std::vector<std::string> allowedOrigins_;
  std::mutex mu_;  // guards clients_ and closed_; never held across a write
  std::set<std::shared_ptr<WsConn>> clients_;
  bool closed_ = false;
};

}  // namespace vl::server
