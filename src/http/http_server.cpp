/*
 * Runs an HTTP/1.x server: Boost.Asio accepts connections on the thread that calls Serve, and a
 * thread per connection reads requests with Beast's blocking calls, passes them to the handler and
 * writes the answers. Listen must succeed before Serve, which blocks until Shutdown or the
 * destructor closes the acceptors. Connection threads and the owner meet in Impl under one mutex:
 * flags there say whether a connection is idle, taken over by a handler or finished. Shutdown uses
 * them to cut idle connections at once and give busy ones time to end.
 */
#include "http/http_server.hpp"

#include <array>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/log.hpp"
#include "http/raw_connection.hpp"

namespace vl::httpd {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// The most file data held in memory at once for a response; longer files go out in several writes.
constexpr std::size_t kBlockSize = 64 * 1024;

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Expects a character that isHex has accepted; anything else falls through to the last line and
// gives a meaningless number.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFold(s.substr(0, prefix.size()), prefix);
}

// Fills path, rawPath and rawQuery from the target; false for a target
// that names no path.
bool parseTarget(Request& req) {
  std::string_view t = req.target;
  if (auto hash = t.find('#'); hash != std::string_view::npos) t = t.substr(0, hash);
  if (startsWithFold(t, "http://") || startsWithFold(t, "https://")) {
    t.remove_prefix(t.find("//") + 2);
    auto slash = t.find_first_of("/?");
    if (slash == std::string_view::npos) {
      t = "/";
    } else if (t[slash] == '?') {
      req.rawPath = "/";
      req.rawQuery = std::string(t.substr(slash + 1));
      t = {};
    } else {
      t = t.substr(slash);
    }
  } else if (t.empty() || t.front() != '/') {
    return false;
  }
  // The view is empty only when the URL branch above has already stored both path and query.
  if (!t.empty()) {
    auto q = t.find('?');
    req.rawPath = std::string(t.substr(0, q));
    if (q != std::string_view::npos) req.rawQuery = std::string(t.substr(q + 1));
  }
  // Decoding comes after the query is cut off, so "%3F" in a path becomes a literal '?' and does
  // not start a query.
  auto decoded = unescapePath(req.rawPath);
  if (!decoded) return false;
  req.path = std::move(*decoded);
  return true;
}

// Statuses 1xx, 204 and 304 end at their headers; a body sent after them would be read as the
// start of the next response.
bool statusHasBody(int status) { return status >= 200 && status != 204 && status != 304; }

// Replaces each CR and LF with a space, so that a header name or value cannot end its line early
// and start another header.
std::string headerSafe(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

}  // namespace

// Decodes %XX in one pass: "%41" gives 'A', and "%2541" gives "%41", which is not decoded again.
// '+' stays as it is. A '%' without two hex digits after it fails the whole string.
Result<std::string> unescapePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))
      return fail("invalid URL escape \"{}\"", s.substr(i, std::min<std::size_t>(3, s.size() - i)));
    out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
    i += 2;
  }
  return out;
}

std::string escapePath(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned so that c >> 4 stays within 0 to 15 for values above 127. A space
  // (0x20) becomes "%20", '%' becomes "%25", and '/' is kept.
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// ---- Connections ----

struct Conn {
  explicit Conn(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  std::thread thread;
  // Guarded by Impl::mu.
  bool idle = true;       // between requests: shutdown may close it
  bool hijacked = false;  // taken over by a handler
  bool done = false;      // the thread is about to end
  bool closed = false;    // the socket was shut down or closed
};

// mu guards the flags, the connection list and the port. The acceptors and timers are filled once
// by Listen; after Serve starts, only code running on ioc touches them, which is why closing them
// is then posted to it.
struct HttpServer::Impl {
  Impl(Handler h, HttpServerOptions o) : handler(std::move(h)), opts(o) {}

  // Called from the connections' threads, so several calls can run at the same time.
  Handler handler;
  HttpServerOptions opts;

  net::io_context ioc;  // accepting only; connections use blocking calls
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<std::unique_ptr<net::steady_timer>> retryTimers;

  mutable std::mutex mu;
  // Signalled when a connection finishes or is taken over; Shutdown waits on it.
  std::condition_variable cv;
  bool shuttingDown = false;
  bool serving = false;
  std::list<std::shared_ptr<Conn>> conns;
  std::uint16_t boundPort = 0;

  // Closing an acceptor aborts its pending accept, and cancelling the timers ends waiting retries.
  // With nothing left to do, ioc.run() returns and so does Serve.
  void closeAcceptors() {
    for (auto& a : acceptors) {
      error_code ec;
      a->close(ec);
    }
    for (auto& t : retryTimers) t->cancel();
  }

  // Under mu. Wakes a thread blocked on the socket; the descriptor stays
  // owned (and is closed) by the connection's thread.
  static void shutdownSocket(Conn& c) {
    if (c.closed) return;
    error_code ec;
    c.socket.shutdown(tcp::socket::shutdown_both, ec);
    c.closed = true;
  }

  // Call under mu. A hijacked connection counts as settled because its handler decides when it
  // ends.
  bool allSettled() const {
    for (const auto& c : conns)
      if (!c->done && !c->hijacked) return false;
    return true;
  }

  // Keeps one accept pending per acceptor by calling itself after each result. The index stays
  // valid because the vectors do not change after Listen.
  void accept(std::size_t i) {
    acceptors[i]->async_accept([this, i](error_code ec, tcp::socket s) {
      if (ec == net::error::operation_aborted || !acceptors[i]->is_open()) return;
      if (ec) {
        // Out of descriptors and the like: try again shortly.
        logf("[Server] Accept error: {}; retrying", ec.message());
        retryTimers[i]->expires_after(std::chrono::milliseconds(100));
        retryTimers[i]->async_wait([this, i](error_code tec) {
          // The timer may have expired just before it was cancelled, in which case tec reports no
          // error; the acceptor is therefore checked too.
          if (!tec && acceptors[i]->is_open()) accept(i);
        });
        return;
      }
      startConn(std::move(s));
      accept(i);
    });
  }

  // Each new connection also clears away the finished ones, so ended threads do not pile up while
  // the server runs.
  void startConn(tcp::socket s) {
    error_code ec;
    s.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<Conn>(std::move(s));
    std::list<std::shared_ptr<Conn>> finished;
    {
      std::lock_guard lock(mu);
      if (shuttingDown) {
        conn->socket.close(ec);
        return;
      }
      for (auto it = conns.begin(); it != conns.end();) {
        // Taken before the splice, which moves the node into the other list; stepping on from it
        // afterwards would walk that list instead.
        auto next = std::next(it);
        if ((*it)->done) finished.splice(finished.end(), conns, it);
        it = next;
      }
      conns.push_back(conn);
      try {
        // Started while mu is held. The new thread needs mu to set done, so conn->thread is
        // assigned before anyone can see the entry as finished and join it. The captured pointer
        // keeps the Conn alive for the thread.
        conn->thread = std::thread([this, conn] { serveConn(conn); });
      } catch (const std::exception& e) {
        logf("[Server] Cannot serve connection: {}", e.what());
        conns.pop_back();
        conn->socket.close(ec);
      }
    }
    for (auto& c : finished)
      if (c->thread.joinable()) c->thread.join();
  }

  void serveConn(const std::shared_ptr<Conn>& conn) {
    // An exception that left a thread's function would end the whole process, so everything is
    // caught here and costs only this connection.
    try {
      serveRequests(*conn);
    } catch (const std::exception& e) {
      logf("[Server] Connection failed: {}", e.what());
    } catch (...) {
      logf("[Server] Connection failed");
    }
    std::lock_guard lock(mu);
    // The socket is closed under mu so that Shutdown and the destructor cannot act on it halfway
    // through. A hijacked socket is left alone.
    if (!conn->hijacked) {
      error_code ec;
      if (!conn->closed) conn->socket.shutdown(tcp::socket::shutdown_send, ec);
      conn->socket.close(ec);
      conn->closed = true;
    }
    conn->done = true;
    cv.notify_all();
  }

  void serveRequests(Conn& conn) {
    tcp::socket& sock = conn.socket;
    beast::flat_buffer buffer;
    for (;;) {
      // Waits for data without reading it, so the connection still counts as idle until a request
      // begins to arrive. Bytes left over from the previous read, as when a client sends requests
      // back to back, skip the wait.
      if (buffer.size() == 0) {
        error_code ec;
        sock.wait(tcp::socket::wait_read, ec);
        if (ec) return;
      }
      {
        // The check and the change to busy share one lock: Shutdown either finds the connection
        // idle and cuts it, or finds it busy and waits for its response.
        std::lock_guard lock(mu);
        if (shuttingDown || conn.closed) return;
        conn.idle = false;
      }

      // A parser serves a single message, so each round needs a new one; the buffer lives on
      // outside the loop because it may hold the start of the next request.
      http::request_parser<http::string_body> parser;
      parser.header_limit(opts.maxHeaderBytes);
      parser.body_limit(opts.maxBodyBytes);
      error_code ec;
      http::read_header(sock, buffer, parser, ec);
      // The client closed the connection between requests, which is the normal end and gets no
      // answer.
      if (ec == http::error::end_of_stream) return;
      if (ec) {
        Response res;
        if (ec == http::error::header_limit)
          writeError(res, 431, "431 Request Header Fields Too Large");
        else if (ec == http::error::body_limit)  // declared length too large
          writeError(res, 413, "413 Request Entity Too Large");
        else
          writeError(res, 400, "400 Bad Request");
        // After a parse error the start of the next request is unknown, so the answer says
        // "Connection: close" and the loop ends.
        writeResponse(sock, res, false, 11, false);
        return;
      }
      if (!parser.is_done()) {
        // Such a client holds its body back until told to go on. The declared length has already
        // been checked with the header, so a body that is too large is refused before it is sent.
        if (equalFold(sv(parser.get()[http::field::expect]), "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          net::write(sock, net::buffer(kContinue), ec);
          if (ec) return;
        }
        http::read(sock, buffer, parser, ec);
        if (ec) {
          // Reached by a body that declared no length, such as a chunked one, and grew past the
          // limit while being read.
          if (ec == http::error::body_limit) {
            Response res;
            writeError(res, 413, "413 Request Entity Too Large");
            writeResponse(sock, res, false, 11, false);
          }
          return;
        }
      }

      // Stays empty when the request gave no Content-Length, which tells an undeclared length from
      // a declared zero.
      std::optional<std::uint64_t> declared;
      if (auto n = parser.content_length()) declared = *n;
      auto breq = parser.release();

      Request req;
      req.method = std::string(sv(breq.method_string()));
      req.target = std::string(sv(breq.target()));
      for (const auto& f : breq)
        req.headers.add(std::string(sv(f.name_string())), std::string(sv(f.value())));
      req.host = std::string(sv(breq[http::field::host]));
      req.contentLength = declared;
      req.versionMajor = breq.version() / 10;
      req.versionMinor = breq.version() % 10;
      {
        error_code rec;
        auto ep = sock.remote_endpoint(rec);
        if (!rec) req.remoteAddress = ep.address().to_string() + ":" + std::to_string(ep.port());
      }
      bool keepAlive = breq.keep_alive();
      unsigned version = breq.version() >= 11 ? 11 : breq.version();

      // The callback marks the connection as taken over. From then on Shutdown neither waits for
      // it nor cuts it, and serveConn does not close its socket.
      RawConnection raw{sock, buffer, breq, [this, &conn] {
                          std::lock_guard lock(mu);
                          conn.hijacked = true;
                          conn.idle = false;
                          cv.notify_all();
                        }};
      // Points to a local of this round, so it must not be used after the handler returns.
      req.raw = &raw;

      Response res;
      if (!parseTarget(req)) {
        writeError(res, 400, "400 Bad Request");
        keepAlive = false;
      } else {
        req.body = std::move(breq.body());
        try {
          handler(req, res);
        } catch (const std::exception& e) {
          logf("[Server] Handler for {} failed: {}", req.path, e.what());
          // Drops whatever the handler had filled in, so none of its headers or body end up in the
          // 500 response.
          res = Response{};
          writeError(res, 500, "Internal Server Error");
          keepAlive = false;
        }
      }
      // Checked after the exception handling too: once the handler has taken the socket, nothing
      // more may be written here, even if it threw.
      if (raw.taken) return;  // the handler owned the connection

      {
        std::lock_guard lock(mu);
        // A shutdown that began while the handler ran turns this into the connection's last
        // response, and the client is told so.
        if (shuttingDown) keepAlive = false;
      }
      bool head = req.method == "HEAD";
      if (!writeResponse(sock, res, keepAlive, version, head)) return;
      {
        std::lock_guard lock(mu);
        conn.idle = true;
        // Shutdown does not cut a connection it found busy, so the thread has to notice the flag
        // itself here; going back to wait would hold Shutdown until its deadline.
        if (shuttingDown) return;
      }
      if (!keepAlive) return;
    }
  }

  // Writes status line, headers and body; false when the connection must
  // not be used further.
  bool writeResponse(tcp::socket& sock, Response& res, bool keepAlive, unsigned version,
                     bool head) {
    auto reason = http::obsolete_reason(static_cast<http::status>(res.status));
    std::string out = fmt::format("HTTP/{}.{} {} {}\r\n", version / 10, version % 10, res.status,
                                  std::string_view(reason.data(), reason.size()));
    if (!res.headers.has("Date")) res.headers.set("Date", formatHTTPDate(std::chrono::system_clock::now()));
    std::uint64_t size = res.bodySize();
    bool withBody = statusHasBody(res.status);
    // A length set by the handler is kept, which lets it answer HEAD without supplying the body.
    if (withBody && !res.headers.has("Content-Length"))
      res.headers.set("Content-Length", std::to_string(size));
    if (!withBody) res.headers.erase("Content-Length");
    // Only keepAlive decides this header, whatever the handler set. HTTP/1.1 keeps connections
    // open by default, so only "close" needs saying; HTTP/1.0 is the reverse.
    res.headers.erase("Connection");
    if (!keepAlive && version >= 11) res.headers.set("Connection", "close");
    if (keepAlive && version < 11) res.headers.set("Connection", "keep-alive");
    for (const auto& [k, v] : res.headers.fields()) {
      out += headerSafe(k);
      out += ": ";
      out += headerSafe(v);
      out += "\r\n";
    }
    out += "\r\n";

    error_code ec;
    if (head || !withBody) {
      net::write(sock, net::buffer(out), ec);
      return !ec;
    }
    if (res.parts.empty()) {
      // Headers and body are handed over in a single write, with no copy of the body into the
      // header string.
      std::array<net::const_buffer, 2> bufs{net::buffer(out), net::buffer(res.body)};
      net::write(sock, bufs, ec);
      return !ec;
    }
    std::string block;
    // In-memory parts are gathered in out behind the headers and leave together with the next file
    // block. With 80 bytes followed by a file part of 150000, the first write carries headers, the
    // 80 bytes and 65536 of the file; the next two carry 65536 and 18928.
    for (auto& part : res.parts) {
      if (!part.file) {
        out += part.bytes;
        continue;
      }
      // An earlier read that hit the end of the file leaves the stream in a failed state, in which
      // the seek would not work.
      part.file->clear();
      part.file->seekg(static_cast<std::streamoff>(part.offset));
      std::uint64_t left = part.length;
      while (left > 0) {
        block.resize(std::min<std::uint64_t>(left, kBlockSize));
        part.file->read(block.data(), static_cast<std::streamsize>(block.size()));
        auto got = static_cast<std::size_t>(part.file->gcount());
        if (got == 0) {
          // The file shrank under us: the declared length cannot be met.
          logf("[Server] File ended early while sending; closing connection");
          if (!out.empty()) net::write(sock, net::buffer(out), ec);
          return false;
        }
        // Only the bytes actually read are sent; after a short read the loop asks for the rest.
        std::array<net::const_buffer, 2> bufs{net::buffer(out), net::buffer(block.data(), got)};
        net::write(sock, bufs, ec);
        if (ec) return false;
        out.clear();
        left -= got;
      }
    }
    // Sends what follows the last file block, or the whole response when no part is a file.
    if (!out.empty()) net::write(sock, net::buffer(out), ec);
    return !ec;
  }
};

HttpServer::HttpServer(Handler handler, HttpServerOptions opts)
    : impl_(std::make_unique<Impl>(std::move(handler), opts)) {}

// Unlike Shutdown this cuts busy connections at once, then joins every thread. A hijacked
// connection is not cut, so the destructor waits until its handler returns.
HttpServer::~HttpServer() {
  std::list<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(impl_->mu);
    impl_->shuttingDown = true;
    if (!impl_->serving) impl_->closeAcceptors();
    for (auto& c : impl_->conns)
      if (!c->done && !c->hijacked) Impl::shutdownSocket(*c);
  }
  if (impl_->serving) net::post(impl_->ioc, [impl = impl_.get()] { impl->closeAcceptors(); });
  // Serve may still be returning on another thread; the owner calls the
  // destructor only after Serve has returned.
  {
    std::lock_guard lock(impl_->mu);
    // The list is taken out so that the joins run without mu: each ending thread locks it in
    // serveConn, and holding it here would deadlock.
    conns.swap(impl_->conns);
  }
  for (auto& c : conns)
    if (c->thread.joinable()) c->thread.join();
}

// Binds the endpoints as a set: the acceptors are stored only when no endpoint failed, and
// otherwise those already bound close as the local vector goes. Optional endpoints are passed over
// when the machine lacks their address or address family.
Result<void> HttpServer::Listen(const std::vector<ListenEndpoint>& endpoints, std::uint16_t port) {
  std::lock_guard lock(impl_->mu);
  if (impl_->shuttingDown) return fail("http: Server closed");
  if (!impl_->acceptors.empty()) return fail("already listening");

  // With port 0 the first endpoint picks the port; if that port is taken on
  // a later endpoint, pick again.
  for (int attempt = 0;; ++attempt) {
    std::vector<std::unique_ptr<tcp::acceptor>> bound;
    std::uint16_t p = port;
    std::optional<Error> failure;
    bool retry = false;
    for (const auto& ep : endpoints) {
      error_code ec;
      auto addr = net::ip::make_address(ep.address, ec);
      if (ec) {
        failure = Error(fmt::format("listen tcp {}: invalid address", ep.address));
        break;
      }
      auto where = addr.is_v6() ? fmt::format("[{}]:{}", ep.address, p)
                                : fmt::format("{}:{}", ep.address, p);
      auto a = std::make_unique<tcp::acceptor>(impl_->ioc);
      tcp::endpoint endpoint(addr, p);
      a->open(endpoint.protocol(), ec);
      if (ec) {
        if (ep.optional && ec == net::error::address_family_not_supported) continue;
        failure = Error(fmt::format("listen tcp {}: socket: {}", where, ec.message()));
        break;
      }
      // Keeps an IPv6 wildcard address from taking the IPv4 port as well, so both can be listed as
      // separate endpoints.
      if (addr.is_v6()) a->set_option(net::ip::v6_only(true), ec);
      a->set_option(tcp::acceptor::reuse_address(true), ec);
      a->bind(endpoint, ec);
      if (ec) {
        if (ep.optional && (ec == boost::system::errc::address_not_available ||
                            ec == net::error::address_family_not_supported))
          continue;
        // A non-empty bound means that an earlier endpoint was given this port by the system.
        // Attempts 0 to 9 may start over, so the eleventh clash is reported as a failure.
        if (port == 0 && !bound.empty() && ec == net::error::address_in_use && attempt < 10) {
          retry = true;
          break;
        }
        failure = Error(fmt::format("listen tcp {}: bind: {}", where, ec.message()));
        break;
      }
      a->listen(net::socket_base::max_listen_connections, ec);
      if (ec) {
        failure = Error(fmt::format("listen tcp {}: listen: {}", where, ec.message()));
        break;
      }
      // The later endpoints then bind to the same port number the system chose for this one.
      if (p == 0) p = a->local_endpoint().port();
      bound.push_back(std::move(a));
    }
    if (retry) continue;
    if (failure) return fail(*failure);
    if (bound.empty()) return fail("listen: no address to listen on");
    impl_->acceptors = std::move(bound);
    for (std::size_t i = 0; i < impl_->acceptors.size(); ++i)
      impl_->retryTimers.push_back(std::make_unique<net::steady_timer>(impl_->ioc));
    impl_->boundPort = p;
    return {};
  }
}

Result<void> HttpServer::Serve() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->shuttingDown) return {};
    if (impl_->acceptors.empty()) return fail("http: Serve before Listen");
    // From here on a shutdown posts the closing to ioc instead of doing it on its own thread. If
    // it comes before run(), the posted call waits in the queue and runs then.
    impl_->serving = true;
  }
  for (std::size_t i = 0; i < impl_->acceptors.size(); ++i) impl_->accept(i);
  try {
    impl_->ioc.run();
  } catch (const std::exception& e) {
    return fail("http: serve: {}", e.what());
  }
  std::lock_guard lock(impl_->mu);
  // The loop ran out of work although nobody asked it to stop, so the caller gets an error rather
  // than a normal end.
  if (!impl_->shuttingDown) return fail("http: listener ended");
  return {};
}

// Returns success once each connection is finished or taken over, and an error if the limit passes
// first. It joins no threads; the destructor does that.
Result<void> HttpServer::Shutdown(Clock::duration limit) {
  auto deadline = Clock::now() + limit;
  std::unique_lock lock(impl_->mu);
  impl_->shuttingDown = true;
  if (impl_->serving)
    net::post(impl_->ioc, [impl = impl_.get()] { impl->closeAcceptors(); });
  else
    impl_->closeAcceptors();
  for (auto& c : impl_->conns)
    if (!c->done && !c->hijacked && c->idle) Impl::shutdownSocket(*c);
  // The wait releases mu, which the connection threads need in order to report that they are done.
  if (impl_->cv.wait_until(lock, deadline, [&] { return impl_->allSettled(); })) return {};
  // Requests still running are abandoned: their connections are cut.
  for (auto& c : impl_->conns)
    if (!c->done && !c->hijacked) Impl::shutdownSocket(*c);
  return fail(deadlineExceededError());
}

// Gives 0 until Listen has succeeded; after Listen with port 0 it is the port the system picked.
std::uint16_t HttpServer::port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->boundPort;
}

}  // namespace vl::httpd
