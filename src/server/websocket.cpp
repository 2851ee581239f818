// A connection lives on the HTTP server's I/O threads, on the strand its
// socket came with: no thread waits for a client. Broadcasts only queue a
// message on each connection and return; the connection writes its queue
// in order, one message at a time, and drops a client that takes longer
// than the write limit for one message or lets its queue grow too long.
// Silent clients are pinged, and dropped when they do not answer.

#include <chrono>
#include <cstdint>
#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "common/log.hpp"
#include "common/text.hpp"
#include "http/server/raw_connection.hpp"
#include "server/websocket.hpp"

namespace vl::server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

class WsConn : public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(tcp::socket s, std::shared_ptr<void> slot, const WsOptions& o)
      : ex_(s.get_executor()),
        ws_(std::move(s)),
        timer_(ex_),
        slot_(std::move(slot)),
        writeTimeout_(o.writeTimeout),
        pingInterval_(o.pingInterval),
        handshakeTimeout_(o.handshakeTimeout),
        maxMessage_(o.maxMessageBytes),
        maxQueued_(o.maxQueuedBytes) {}

  // Answers the handshake, then reads (and drops) what the client sends
  // until the connection ends; `onEnd` runs once when it has.
  void start(http::request<http::string_body> req, std::function<void()> onEnd) {
    net::dispatch(ex_, [self = shared_from_this(), req = std::move(req),
                        onEnd = std::move(onEnd)]() mutable {
      self->onEnd_ = std::move(onEnd);
      self->req_ = std::move(req);
      self->handshake();
    });
  }

  // Queues one text message and returns at once. A message with a
  // `latestOf` key replaces the one still queued under that key (the
  // progress of one resource): a slow reader gets the latest, not a backlog.
  void send(std::shared_ptr<const std::string> msg, std::string latestOf = {}) {
    net::post(ex_, [self = shared_from_this(), msg = std::move(msg),
                    latestOf = std::move(latestOf)]() mutable {
      self->enqueue(Queued{std::move(msg), std::move(latestOf)});
    });
  }

  // Closes the socket without a close frame; the reader then ends.
  void close() {
    net::post(ex_, [self = shared_from_this()] { self->closeSocket(false); });
  }

 private:
  // ---- on the connection's strand only below ----

  void handshake() {
    if (socketClosed_) return end();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = handshakeTimeout_;
    // A ping after one interval of silence, the end after another.
    t.idle_timeout = pingInterval_ * 2;
    t.keep_alive_pings = true;
    ws_.set_option(t);
    ws_.read_message_max(maxMessage_);
    ws_.text(true);
    ws_.async_accept(req_, [self = shared_from_this()](error_code ec) {
      self->req_ = {};
      if (ec) {
        // The transport has answered the client with its error status.
        logf("WebSocket upgrade error: {}", ec.message());
        self->closeSocket(false);
        return self->end();
      }
      self->open_ = true;
      self->read();
      if (!self->queue_.empty() && !self->writing_) self->startWrite();
    });
  }

  void read() {
    ws_.async_read(readBuf_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) {
        self->closeSocket(false);
        return self->end();
      }
      self->readBuf_.consume(self->readBuf_.size());  // clients have nothing to tell
      self->read();
    });
  }

  struct Queued {
    std::shared_ptr<const std::string> msg;
    std::string latestOf;
  };

  void enqueue(Queued q) {
    if (socketClosed_) return;
    if (!q.latestOf.empty()) {
      // The newer one goes to the end, after whatever came in between.
      auto old = std::find_if(queue_.begin(), queue_.end(),
                              [&](const Queued& e) { return e.latestOf == q.latestOf; });
      if (old != queue_.end()) {
        queuedBytes_ -= old->msg->size();
        queue_.erase(old);
      }
    }
    queuedBytes_ += q.msg->size();
    queue_.push_back(std::move(q));
    if (queuedBytes_ > maxQueued_) {
      // Far behind: dropped like a client that stopped reading.
      if (!socketClosed_) {
        logf("[Server] Dropping a slow WebSocket client: {} bytes queued\n", queuedBytes_);
      }
      return closeSocket(true);
    }
    if (open_ && !writing_) startWrite();
  }

  void startWrite() {
    writing_ = true;
    inFlight_ = std::move(queue_.front().msg);
    queue_.pop_front();
    const auto seq = ++writeSeq_;
    timer_.expires_after(writeTimeout_);
    timer_.async_wait([self = shared_from_this(), seq](error_code ec) {
      if (!ec && self->writing_ && seq == self->writeSeq_ && !self->socketClosed_) {
        logf("[Server] Dropping a slow WebSocket client: no write completed in {} ms\n",
             std::chrono::duration_cast<std::chrono::milliseconds>(self->writeTimeout_).count());
        self->closeSocket(true);
      }
    });
    ws_.async_write(net::buffer(*inFlight_), [self = shared_from_this()](error_code ec,
                                                                        std::size_t) {
      self->writing_ = false;
      self->timer_.cancel();
      if (!self->socketClosed_) self->queuedBytes_ -= self->inFlight_->size();
      self->inFlight_.reset();
      if (ec) return self->closeSocket(false);
      if (!self->queue_.empty() && !self->socketClosed_) self->startWrite();
    });
  }

  // A client that stopped reading is reset rather than closed: an orderly
  // close would keep the unsent messages queued in the system for a peer
  // that takes nothing.
  void closeSocket(bool reset) {
    if (socketClosed_) return;
    socketClosed_ = true;
    timer_.cancel();
    error_code ec;
    auto& sock = beast::get_lowest_layer(ws_);
    if (reset) sock.set_option(tcp::socket::linger(true, 0), ec);
    sock.close(ec);
    queue_.clear();
    queuedBytes_ = 0;
  }

  void end() {
    if (ended_) return;
    ended_ = true;
    if (auto fn = std::move(onEnd_)) fn();
    onEnd_ = nullptr;
  }

  net::any_io_executor ex_;
  websocket::stream<tcp::socket> ws_;
  net::steady_timer timer_;
  std::shared_ptr<void> slot_;  // counts the connection against the server's cap
  const Clock::duration writeTimeout_;
  const Clock::duration pingInterval_;
  const Clock::duration handshakeTimeout_;
  const std::size_t maxMessage_;
  const std::size_t maxQueued_;

  http::request<http::string_body> req_;
  std::function<void()> onEnd_;
  beast::flat_buffer readBuf_;
  std::deque<Queued> queue_;
  std::shared_ptr<const std::string> inFlight_;  // kept until its write completes
  std::size_t queuedBytes_ = 0;
  bool open_ = false;
  bool writing_ = false;
  bool socketClosed_ = false;
  bool ended_ = false;
  std::uint64_t writeSeq_ = 0;
};

namespace {

// True when the comma-separated header value holds `token`, in any case.
bool hasToken(std::string_view value, std::string_view token) {
  std::string v = asciiLower(value);
  std::string t = asciiLower(token);
  std::size_t pos = 0;
  while (pos <= v.size()) {
    std::size_t end = v.find(',', pos);
    if (end == std::string::npos) end = v.size();
    std::string_view part = trim(std::string_view(v.data() + pos, end - pos));
    if (part == t) return true;
    pos = end + 1;
  }
  return false;
}

// The launcher's own pages (origin host:port equal to Host), clients that
// are not browsers (no Origin), and the configured origins.
bool wsOriginAllowed(const std::string& origin, std::string_view host,
                     const std::vector<std::string>& allowed) {
  if (origin.empty()) return true;
  std::string_view rest = origin;
  if (auto p = rest.find("://"); p != std::string_view::npos) {
    rest.remove_prefix(p + 3);
    auto end = rest.find_first_of("/?#");
    std::string_view hostPort = rest.substr(0, end);
    if (auto at = hostPort.rfind('@'); at != std::string_view::npos)
      hostPort.remove_prefix(at + 1);
    if (equalFold(hostPort, host)) return true;
  }
  for (const auto& a : allowed)
    if (equalFold(origin, a)) return true;
  return false;
}

}  // namespace

WebSocketChannel::WebSocketChannel(WsOptions opts, std::vector<std::string> allowedOrigins)
    : opts_(opts), allowedOrigins_(std::move(allowedOrigins)) {}

void WebSocketChannel::addRoutes(httpd::Router& mux) {
  mux.handle("/ws", bindHandler(this, &WebSocketChannel::handleWebSocket));
}

void WebSocketChannel::handleWebSocket(const Request& req, Response& res) {
  auto refuse = [&](int status, std::string_view why) {
    logf("WebSocket upgrade error: {}", why);
    writeError(res, status, why);
  };

  if (!hasToken(req.headers.get("Connection"), "upgrade") ||
      !hasToken(req.headers.get("Upgrade"), "websocket")) {
    refuse(400, "websocket: not a websocket handshake");
    return;
  }
  if (req.method != "GET") {
    refuse(405, "websocket: request method is not GET");
    return;
  }
  if (req.headers.get("Sec-WebSocket-Version") != "13") {
    res.headers.set("Sec-WebSocket-Version", "13");
    refuse(400, "websocket: unsupported version");
    return;
  }
  if (req.headers.get("Sec-WebSocket-Key").empty()) {
    refuse(400, "websocket: missing Sec-WebSocket-Key");
    return;
  }
  const std::string origin = req.headers.get("Origin");
  if (!wsOriginAllowed(origin, req.host, allowedOrigins_)) {
    refuse(403, fmt::format("websocket: origin not allowed: {}", origin));
    return;
  }

  httpd::RawConnection* raw = httpd::takeOver(req);
  if (raw == nullptr) {
    refuse(500, "websocket: no connection to upgrade");
    return;
  }

  auto conn = std::make_shared<WsConn>(std::move(raw->socket), raw->slot, opts_);
  // Registered before the handshake answer leaves, so a client that has
  // its answer misses no later event: messages queue until it is open.
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      // The server is stopping: the connection would outlive the channel.
      conn->close();
      return;
    }
    clients_.insert(conn);
  }
  conn->start(std::move(raw->request), [this, weak = std::weak_ptr<WsConn>(conn)] {
    std::lock_guard lock(mu_);
    if (auto c = weak.lock()) clients_.erase(c);
  });
}

void WebSocketChannel::broadcastMessage(const json::Value& msg, const std::string& latestOf) {
  auto text = json::encode(msg);
  if (!text) {
    logf("[Server] Failed to encode WebSocket message: {}", text.error());
    return;
  }
  auto shared = std::make_shared<const std::string>(std::move(*text));
  std::vector<std::shared_ptr<WsConn>> targets;
  {
    std::lock_guard lock(mu_);
    targets.assign(clients_.begin(), clients_.end());
  }
  // Queued on each connection, none waited for; a connection that fails
  // leaves the set by itself.
  for (const auto& c : targets) c->send(shared, latestOf);
}

void WebSocketChannel::broadcastProgress(ProgressQueue& queue, const Context& ctx) {
  while (auto ev = queue.pop(ctx)) {
    json::Value msg;
    msg["type"] = "progress";
    msg["resource_id"] = ev->ResourceID;
    msg["status"] = ev->Status;
    msg["progress_percent"] = ev->ProgressPct;
    msg["downloaded_bytes"] = ev->DownloadedB;
    msg["total_bytes"] = ev->TotalB;
    msg["speed_bps"] = ev->SpeedBps;
    msg["current_chunk"] = ev->CurrentChunk;
    msg["total_chunks"] = ev->TotalChunks;
    // Only a file over several connections says how many are open.
    if (ev->Connections > 0) msg["connections"] = ev->Connections;
    // Per connection, only the latest progress of a resource waits to be sent.
    broadcastMessage(msg, "progress:" + ev->ResourceID);
  }
}

void WebSocketChannel::broadcastStatusChange(const std::string& id, const std::string& status) {
  json::Value msg;
  msg["type"] = "status_change";
  msg["resource_id"] = id;
  msg["status"] = status;
  broadcastMessage(msg);
}

void WebSocketChannel::broadcastNetworkStatus(const std::string& status) {
  json::Value msg;
  msg["type"] = "network_status";
  msg["status"] = status;
  broadcastMessage(msg);
}

void WebSocketChannel::closeAll() {
  std::lock_guard lock(mu_);
  for (const auto& c : clients_) c->close();
  clients_.clear();
  closed_ = true;
}

}  // namespace vl::server
