// The WebSocket event channel: the "/ws" upgrade, the client set and the
// broadcasts of progress, status changes and network events.
//
// Each connection runs its own io_context on the thread of its HTTP
// connection: that thread reads (and discards) what the client sends, and
// performs the writes that other threads hand to it one at a time, each
// under a time limit.

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "common/log.hpp"
#include "http/raw_connection.hpp"
#include "server/server.hpp"

namespace vl::server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

class WsConn {
 public:
  explicit WsConn(Clock::duration writeTimeout)
      : ws_(ioc_), timer_(ioc_), writeTimeout_(writeTimeout) {}

  websocket::stream<tcp::socket>& stream() { return ws_; }

  // Reads until the connection ends, serving the writes handed over
  // meanwhile; returns with the socket closed and every write finished.
  void run() {
    ws_.text(true);
    read();
    runLoop();
  }

  // Ends a connection whose handshake failed: writes handed over so far
  // fail, later ones are refused.
  void abandon() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    closeSocket();
    runLoop();
  }

  // Writes one text message; blocks until it has left, failed or timed out.
  bool write(const std::shared_ptr<const std::string>& msg) {
    auto op = std::make_shared<WriteOp>();
    op->msg = msg;
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      // Until closed_ is set, run() or abandon() is still to come or
      // going, and carries this out.
      net::post(ioc_, [this, op] { enqueue(op); });
    }
    op->done.wait();
    return op->ok;
  }

  // Closes the socket without a close frame; the reader then ends.
  void close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    net::post(ioc_, [this] { closeSocket(); });
  }

 private:
  struct WriteOp {
    std::shared_ptr<const std::string> msg;
    bool ok = false;
    Signal done;
  };

  // ---- on the connection's thread only below ----

  void runLoop() {
    for (;;) {
      try {
        ioc_.run();
        return;
      } catch (const std::exception& e) {
        logf("[Server] WebSocket connection error: {}", e.what());
      }
    }
  }

  void read() {
    ws_.async_read(readBuf_, [this](error_code ec, std::size_t) {
      if (ec) {
        {
          std::lock_guard lock(mu_);
          closed_ = true;
        }
        closeSocket();
        return;
      }
      readBuf_.consume(readBuf_.size());  // clients have nothing to tell
      read();
    });
  }

  void enqueue(const std::shared_ptr<WriteOp>& op) {
    if (socketClosed_) {
      finish(op, false);
      return;
    }
    queue_.push_back(op);
    if (!writing_) startWrite();
  }

  void startWrite() {
    writing_ = true;
    const auto seq = ++writeSeq_;
    timer_.expires_after(writeTimeout_);
    timer_.async_wait([this, seq](error_code ec) {
      // A client that stopped reading is dropped like a broken one. The
      // connection is reset rather than closed: an orderly close would
      // keep the unsent messages queued in the system for a peer that
      // takes nothing.
      if (!ec && writing_ && seq == writeSeq_) closeSocket(/*reset=*/true);
    });
    ws_.async_write(net::buffer(*queue_.front()->msg), [this](error_code ec, std::size_t) {
      writing_ = false;
      timer_.cancel();
      auto op = queue_.front();
      queue_.pop_front();
      finish(op, !ec);
      if (ec) {
        closeSocket();
        failQueued();
        return;
      }
      if (!queue_.empty()) startWrite();
    });
  }

  void closeSocket(bool reset = false) {
    if (socketClosed_) return;
    socketClosed_ = true;
    timer_.cancel();
    error_code ec;
    auto& sock = beast::get_lowest_layer(ws_);
    if (reset) sock.set_option(tcp::socket::linger(true, 0), ec);
    sock.close(ec);
    // A write in flight fails through its own handler.
    if (!writing_) failQueued();
  }

  void failQueued() {
    while (!queue_.empty()) {
      finish(queue_.front(), false);
      queue_.pop_front();
    }
  }

  static void finish(const std::shared_ptr<WriteOp>& op, bool ok) {
    op->ok = ok;
    op->done.fire();
  }

  net::io_context ioc_{1};
  websocket::stream<tcp::socket> ws_;
  net::steady_timer timer_;
  Clock::duration writeTimeout_;
  beast::flat_buffer readBuf_;
  std::deque<std::shared_ptr<WriteOp>> queue_;
  bool writing_ = false;
  bool socketClosed_ = false;
  std::uint64_t writeSeq_ = 0;

  std::mutex mu_;        // guards closed_
  bool closed_ = false;  // the reader has ended; no more work is taken
};

namespace {

// Lower-case ASCII copy.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// True when the comma-separated header value holds `token`, in any case.
bool hasToken(std::string_view value, std::string_view token) {
  std::string v = lower(value);
  std::string t = lower(token);
  std::size_t pos = 0;
  while (pos <= v.size()) {
    std::size_t end = v.find(',', pos);
    if (end == std::string::npos) end = v.size();
    std::string_view part(v.data() + pos, end - pos);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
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
    if (httpd::equalFold(hostPort, host)) return true;
  }
  for (const auto& a : allowed)
    if (httpd::equalFold(origin, a)) return true;
  return false;
}

}  // namespace

void Server::handleWebSocket(const Request& req, Response& res) {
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
  if (!wsOriginAllowed(origin, req.host, cfg_.AllowedOrigins)) {
    refuse(403, fmt::format("websocket: origin not allowed: {}", origin));
    return;
  }

  httpd::RawConnection* raw = httpd::takeOver(req);
  if (raw == nullptr) {
    refuse(500, "websocket: no connection to upgrade");
    return;
  }

  // The socket moves to the connection's own io_context.
  auto conn = std::make_shared<WsConn>(opts_.wsWriteTimeout);
  {
    error_code ec;
    auto protocol = raw->socket.local_endpoint(ec).protocol();
    if (!ec) {
      auto fd = raw->socket.release(ec);
      if (!ec) beast::get_lowest_layer(conn->stream()).assign(protocol, fd, ec);
    }
    if (ec) {
      logf("WebSocket upgrade error: {}", ec.message());
      raw->socket.close(ec);
      return;
    }
  }
  // Registered before the handshake answer leaves, so a client that has
  // its answer misses no later event. Writes handed over meanwhile wait in
  // the connection's queue until run() starts.
  {
    std::lock_guard lock(wsMu_);
    if (wsClosed_) {
      // The server is stopping: the connection would outlive the channel.
      error_code ec;
      beast::get_lowest_layer(conn->stream()).close(ec);
      return;
    }
    wsClients_.insert(conn);
  }

  error_code ec;
  conn->stream().accept(raw->request, ec);
  if (ec) {
    // The transport has answered the client with its error status.
    logf("WebSocket upgrade error: {}", ec.message());
    conn->abandon();
  } else {
    conn->run();
  }

  std::lock_guard lock(wsMu_);
  wsClients_.erase(conn);
}

void Server::broadcastMessage(const json::Value& msg) {
  auto text = json::encode(msg);
  if (!text) {
    logf("[Server] Failed to encode WebSocket message: {}", text.error());
    return;
  }
  auto shared = std::make_shared<const std::string>(std::move(*text));
  std::vector<std::shared_ptr<WsConn>> targets;
  {
    std::lock_guard lock(wsMu_);
    targets.assign(wsClients_.begin(), wsClients_.end());
  }
  for (const auto& c : targets) {
    if (c->write(shared)) continue;
    std::lock_guard lock(wsMu_);
    wsClients_.erase(c);
    c->close();
  }
}

void Server::broadcastProgress() {
  while (auto ev = progressChan_.pop(ctx_)) {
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
    broadcastMessage(msg);
  }
}

void Server::broadcastStatusChange(const std::string& id, const std::string& status) {
  json::Value msg;
  msg["type"] = "status_change";
  msg["resource_id"] = id;
  msg["status"] = status;
  broadcastMessage(msg);
}

void Server::broadcastNetworkStatus(const std::string& status) {
  json::Value msg;
  msg["type"] = "network_status";
  msg["status"] = status;
  broadcastMessage(msg);
}

void Server::closeAllWSClients() {
  std::lock_guard lock(wsMu_);
  for (const auto& c : wsClients_) c->close();
  wsClients_.clear();
  wsClosed_ = true;
}

}  // namespace vl::server
