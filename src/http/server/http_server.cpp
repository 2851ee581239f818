#include "http/server/http_server.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/log.hpp"
#include "common/text.hpp"
#include "http/server/raw_connection.hpp"
#include "sys/descriptors.hpp"

namespace vl::httpd {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Strand = net::strand<net::io_context::executor_type>;

namespace {

constexpr std::size_t kBlockSize = 64 * 1024;
// Between attempts after a failed accept (out of descriptors and the like).
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// After an error answer the rest of the request is read and dropped for a
// moment before the close, so that the client sees the answer rather than
// a reset.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 256 * 1024;

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace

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
  if (!t.empty()) {
    auto q = t.find('?');
    req.rawPath = std::string(t.substr(0, q));
    if (q != std::string_view::npos) req.rawQuery = std::string(t.substr(q + 1));
  }
  auto decoded = unescapePath(req.rawPath);
  if (!decoded) return false;
  req.path = std::move(*decoded);
  return true;
}

namespace {

bool statusHasBody(int status) { return status >= 200 && status != 204 && status != 304; }

std::string headerSafe(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

// Status line and header fields of a response, Content-Length and
// Connection filled in.
std::string responseHead(Response& res, bool keepAlive, unsigned version) {
  auto reason = http::obsolete_reason(static_cast<http::status>(res.status));
  std::string out = fmt::format("HTTP/{}.{} {} {}\r\n", version / 10, version % 10, res.status,
                                std::string_view(reason.data(), reason.size()));
  if (!res.headers.has("Date"))
    res.headers.set("Date", formatHTTPDate(std::chrono::system_clock::now()));
  const bool withBody = statusHasBody(res.status);
  if (withBody && !res.headers.has("Content-Length"))
    res.headers.set("Content-Length", std::to_string(res.bodySize()));
  if (!withBody) res.headers.erase("Content-Length");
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
  return out;
}

bool isParseError(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::end_of_stream).category();
}

// Threads that run handlers: started as requests need them, up to a bound;
// beyond it requests wait in order.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t maxThreads) : max_(std::max<std::size_t>(1, maxThreads)) {}
  ~WorkerPool() { stop(); }

  // False only when no worker runs and none could be started.
  bool submit(std::function<void()> job) {
    std::unique_lock lock(mu_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
    if (idle_ < jobs_.size() && threads_.size() < max_) {
      try {
        threads_.emplace_back([this] { run(); });
      } catch (const std::system_error& e) {
        if (!spawnFailed_) logf("[Server] Cannot start a worker thread: {}", e.what());
        spawnFailed_ = true;
        if (threads_.empty()) {
          jobs_.pop_back();
          return false;
        }
      }
    }
    cv_.notify_one();
    return true;
  }

  // Lets running jobs end, drops queued ones and joins every worker.
  void stop() {
    std::deque<std::function<void()>> dropped;
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      dropped.swap(jobs_);
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what it holds goes before the lock is taken again
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  const std::size_t max_;
  bool stopping_ = false;
  bool spawnFailed_ = false;
};

// Open connections, shared with the slots that outlive the server's
// keeping of a connection (taken-over ones).
struct ConnCount {
  std::atomic<std::size_t> open{0};
};

struct ConnSlot {
  explicit ConnSlot(std::shared_ptr<ConnCount> c) : count(std::move(c)) { ++count->open; }
  ~ConnSlot() { --count->open; }
  ConnSlot(const ConnSlot&) = delete;
  ConnSlot& operator=(const ConnSlot&) = delete;
  std::shared_ptr<ConnCount> count;
};

}  // namespace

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

class Session;

struct HttpServer::Impl {
  Impl(Handler h, HttpServerOptions o)
      : handler(std::move(h)), opts(std::move(o)), pool(opts.maxWorkers) {}

  Handler handler;
  HttpServerOptions opts;
  std::shared_ptr<ConnCount> count = std::make_shared<ConnCount>();

  // Guards everything below up to the I/O context.
  mutable std::mutex mu;
  std::condition_variable cv;
  bool shuttingDown = false;
  bool serving = false;
  bool listenerClosed = false;
  std::set<Session*> sessions;  // every session object alive
  std::size_t busy = 0;         // sessions inside a request
  std::uint16_t boundPort = 0;

  // Sessions are destroyed, at the latest, with the I/O context's pending
  // handlers; what they touch then is declared above.
  net::io_context ioc;
  Strand acceptStrand{net::make_strand(ioc)};
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;       // on acceptStrand
  std::vector<std::unique_ptr<net::steady_timer>> retryTimers;  // on acceptStrand
  std::uint64_t acceptFailures = 0;                             // on acceptStrand
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::vector<std::thread> ioThreads;
  WorkerPool pool;

  void closeAcceptors() {
    for (auto& a : acceptors) {
      error_code ec;
      a->close(ec);
    }
    for (auto& t : retryTimers) t->cancel();
    std::lock_guard lock(mu);
    listenerClosed = true;
    cv.notify_all();
  }

  void accept(std::size_t i);
  void onAcceptError(std::size_t i, const error_code& ec);
  void startSession(tcp::socket s);
  void refuse(tcp::socket& s);
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpServer::Impl& srv, tcp::socket s)
      : srv_(srv),
        ex_(s.get_executor()),
        socket_(std::move(s)),
        timer_(ex_),
        slot_(std::make_shared<ConnSlot>(srv.count)) {
    std::lock_guard lock(srv_.mu);
    srv_.sessions.insert(this);
  }

  ~Session() {
    std::lock_guard lock(srv_.mu);
    setBusyLocked(false);
    srv_.sessions.erase(this);
  }

  // The connection's strand.
  const net::any_io_executor& executor() const { return ex_; }

  void start() {
    headerDeadline_ = Clock::now() + srv_.opts.headerTimeout;
    waitRequest();
  }

  // Shutdown began: a connection between requests goes now, the others
  // after their response.
  void onShutdown() {
    if (phase_ == Phase::idle || phase_ == Phase::lingering) closeNow();
  }

  // Shutdown gave up waiting: the connection goes whatever it is doing.
  void cut() {
    std::lock_guard lock(cutMu_);
    if (taken_ || phase_ == Phase::closed) return;
    cut_ = true;
    error_code ec;
    if (phase_ == Phase::handling) {
      // The handler may still reach the socket through takeOver; shutting
      // it down keeps the descriptor valid until the session ends.
      socket_.shutdown(tcp::socket::shutdown_both, ec);
    } else {
      closeNow();
    }
  }

 private:
  enum class Phase { idle, header, body, handling, writing, lingering, closed };

  // ---- reading a request ----

  void waitRequest() {
    phase_ = Phase::idle;
    {
      std::lock_guard lock(srv_.mu);
      setBusyLocked(false);
      if (srv_.shuttingDown) {
        closeNow();
        return;
      }
    }
    if (buffer_.size() > 0) {  // pipelined
      beginRequest();
      return;
    }
    arm(first_ ? headerDeadline_ : Clock::now() + srv_.opts.idleTimeout);
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (ec || self->phase_ != Phase::idle) return self->closeNow();
      self->beginRequest();
    });
  }

  void beginRequest() {
    {
      std::lock_guard lock(srv_.mu);
      if (srv_.shuttingDown) {
        closeNow();
        return;
      }
      setBusyLocked(true);
    }
    if (!first_) headerDeadline_ = Clock::now() + srv_.opts.headerTimeout;
    first_ = false;
    phase_ = Phase::header;
    keepAlive_ = false;
    version_ = 11;
    head_ = false;
    parser_.emplace();
    parser_->header_limit(srv_.opts.maxHeaderBytes);
    // The limit depends on the path: checked once the header is in. (No
    // limit is a maximum here: this Beast compares a length with an empty
    // optional as greater.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    arm(headerDeadline_);
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, std::size_t) {
                              self->onHeader(ec);
                            });
  }

  void onHeader(const error_code& ec) {
    disarm();
    if (phase_ != Phase::header) return;
    if (ec) {
      // Gone, timed out or shut: nobody to answer.
      if (ec == http::error::end_of_stream || !isParseError(ec)) return closeNow();
      Response res;
      if (ec == http::error::header_limit)
        writeError(res, 431, "431 Request Header Fields Too Large");
      else
        writeError(res, 400, "400 Bad Request");
      return respondAndClose(std::move(res));
    }

    if (!admitHeader()) return;
    if (parser_->is_done()) return dispatch();

    phase_ = Phase::body;
    const auto& h = parser_->get();
    arm(Clock::now() + srv_.opts.bodyTimeout);
    if (equalFold(sv(h[http::field::expect]), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(socket_, net::buffer(kContinue),
                       [self = shared_from_this()](error_code wec, std::size_t) {
                         if (wec) return self->closeNow();
                         self->readBody();
                       });
      return;
    }
    readBody();
  }

  // The request line and the declared length, checked before any of the
  // body is read; false when the request is refused (and being answered).
  bool admitHeader() {
    const auto& h = parser_->get();
    req_ = Request{};
    req_.method = std::string(sv(h.method_string()));
    req_.target = std::string(sv(h.target()));
    if (!parseTarget(req_)) {
      Response res;
      writeError(res, 400, "400 Bad Request");
      respondAndClose(std::move(res));
      return false;
    }
    const std::uint64_t limit =
        srv_.opts.bodyLimit ? srv_.opts.bodyLimit(req_.path) : srv_.opts.maxBodyBytes;
    if (auto n = parser_->content_length(); n && *n > limit) {
      // Refused on its declared length: none of the body is read.
      Response res;
      writeError(res, 413, "413 Request Entity Too Large");
      respondAndClose(std::move(res));
      return false;
    }
    parser_->body_limit(limit);
    return true;
  }

  void readBody() {
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, std::size_t) {
                       self->onBody(ec);
                     });
  }

  void onBody(const error_code& ec) {
    disarm();
    if (phase_ != Phase::body) return;
    if (!ec) return dispatch();
    Response res;
    if (timedOut_) {
      writeError(res, 408, "408 Request Timeout");
    } else if (ec == http::error::body_limit) {
      writeError(res, 413, "413 Request Entity Too Large");
    } else if (isParseError(ec)) {
      // A bad chunk, or the client ended its side before the declared
      // length: it may still be reading.
      writeError(res, 400, "400 Bad Request");
    } else {
      return closeNow();
    }
    respondAndClose(std::move(res));
  }

  // ---- running the handler ----

  void dispatch() {
    convertRequest();
    raw_.emplace(RawConnection{socket_, buffer_, breq_, slot_,
                               [this] { return detach(); }});
    req_.raw = &*raw_;
    phase_ = Phase::handling;
    if (!srv_.pool.submit([self = shared_from_this()] { self->runHandler(); })) {
      raw_.reset();
      Response res;
      writeError(res, 503, "Server busy");
      respondAndClose(std::move(res));
    }
  }

  // Completes our request from Beast's: headers, host, version, peer and
  // body; notes what the answer must follow (keep-alive, version, HEAD).
  void convertRequest() {
    std::optional<std::uint64_t> declared;
    if (auto n = parser_->content_length()) declared = *n;
    breq_ = parser_->release();
    parser_.reset();

    req_.headers = Headers{};
    for (const auto& f : breq_)
      req_.headers.add(std::string(sv(f.name_string())), std::string(sv(f.value())));
    req_.host = std::string(sv(breq_[http::field::host]));
    req_.contentLength = declared;
    req_.versionMajor = breq_.version() / 10;
    req_.versionMinor = breq_.version() % 10;
    {
      error_code ec;
      auto ep = socket_.remote_endpoint(ec);
      if (!ec) req_.remoteAddress = ep.address().to_string() + ":" + std::to_string(ep.port());
    }
    req_.body = std::move(breq_.body());
    keepAlive_ = breq_.keep_alive();
    version_ = breq_.version() >= 11 ? 11 : breq_.version();
    head_ = req_.method == "HEAD";
  }

  // On a worker. The strand leaves the session alone meanwhile, except for
  // cut(), which goes through cutMu_ like detach().
  void runHandler() {
    auto res = std::make_shared<Response>();
    bool failed = false;
    try {
      srv_.handler(req_, *res);
    } catch (const std::exception& e) {
      logf("[Server] Handler for {} failed: {}", req_.path, e.what());
      failed = true;
    } catch (...) {
      logf("[Server] Handler for {} failed", req_.path);
      failed = true;
    }
    if (failed) {
      *res = Response{};
      writeError(*res, 500, "Internal Server Error");
    }
    net::post(ex_, [self = shared_from_this(), res, failed] {
      self->afterHandler(std::move(*res), failed);
    });
  }

  bool detach() {
    std::lock_guard lock(cutMu_);
    if (cut_) return false;
    taken_ = true;
    std::lock_guard srvLock(srv_.mu);
    setBusyLocked(false);
    return true;
  }

  void afterHandler(Response res, bool failed) {
    raw_.reset();
    req_ = Request{};
    breq_ = {};
    {
      std::lock_guard lock(cutMu_);
      if (taken_) {
        // The socket went with the handler; the session has nothing left.
        phase_ = Phase::closed;
        return;
      }
      if (cut_) return closeNow();
    }
    if (failed) keepAlive_ = false;
    {
      std::lock_guard lock(srv_.mu);
      if (srv_.shuttingDown) keepAlive_ = false;
    }
    startWrite(std::move(res));
  }

  // ---- writing the response ----

  void respondAndClose(Response res) {
    keepAlive_ = false;
    if (version_ == 0) version_ = 11;
    startWrite(std::move(res));
  }

  void startWrite(Response res) {
    phase_ = Phase::writing;
    res_ = std::move(res);
    out_ = responseHead(res_, keepAlive_, version_);
    partIndex_ = 0;
    partStarted_ = false;
    if (head_ || !statusHasBody(res_.status)) {
      res_.body.clear();
      res_.parts.clear();
    } else if (res_.parts.empty()) {
      out_ += res_.body;  // small bodies; large ones come as parts
      res_.body.clear();
    }
    writeMore();
  }

  // Sends what is gathered in out_ together with the next block of the
  // current part; each write must make progress within idleTimeout.
  void writeMore() {
    while (partIndex_ < res_.parts.size()) {
      BodyPart& part = res_.parts[partIndex_];
      if (!part.file) {
        out_ += part.bytes;
        ++partIndex_;
        continue;
      }
      if (!partStarted_) {
        part.file->clear();
        part.file->seekg(static_cast<std::streamoff>(part.offset));
        partLeft_ = part.length;
        partStarted_ = true;
      }
      if (partLeft_ == 0) {
        ++partIndex_;
        partStarted_ = false;
        continue;
      }
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(partLeft_, kBlockSize));
      const std::size_t at = out_.size();
      out_.resize(at + want);
      part.file->read(out_.data() + at, static_cast<std::streamsize>(want));
      const auto got = static_cast<std::size_t>(part.file->gcount());
      out_.resize(at + got);
      if (got == 0) {
        // The file shrank under us: the declared length cannot be met.
        logf("[Server] File ended early while sending; closing connection");
        keepAlive_ = false;
        res_.parts.clear();
        partIndex_ = 0;
        return flush(/*last=*/true, /*broken=*/true);
      }
      partLeft_ -= got;
      return flush(false, false);
    }
    flush(true, false);
  }

  void flush(bool last, bool broken) {
    arm(Clock::now() + srv_.opts.idleTimeout);
    net::async_write(socket_, net::buffer(out_),
                     [self = shared_from_this(), last, broken](error_code ec, std::size_t) {
                       self->disarm();
                       self->out_.clear();
                       if (ec || self->phase_ != Phase::writing) return self->closeNow();
                       if (!last) return self->writeMore();
                       self->res_ = Response{};
                       if (broken) return self->closeNow();
                       if (self->keepAlive_) return self->waitRequest();
                       self->linger();
                     });
  }

  // Ends our side, then drops what the client still sends for a moment.
  void linger() {
    phase_ = Phase::lingering;
    {
      std::lock_guard lock(srv_.mu);
      setBusyLocked(false);
      if (srv_.shuttingDown) return closeNow();
    }
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return closeNow();
    lingerLeft_ = kLingerBytes;
    arm(Clock::now() + kLingerTime);
    drain();
  }

  void drain() {
    out_.resize(16 * 1024);
    socket_.async_read_some(net::buffer(out_), [self = shared_from_this()](error_code ec,
                                                                            std::size_t n) {
      if (ec || self->phase_ != Phase::lingering || n >= self->lingerLeft_) return self->closeNow();
      self->lingerLeft_ -= n;
      self->drain();
    });
  }

  // ---- time limits and the end ----

  void arm(Clock::time_point deadline) {
    const auto seq = ++timerSeq_;
    timedOut_ = false;
    timer_.expires_at(deadline);
    timer_.async_wait([self = shared_from_this(), seq](error_code ec) {
      if (ec || seq != self->timerSeq_) return;
      self->timedOut_ = true;
      error_code cec;
      if (self->phase_ == Phase::body)
        self->socket_.cancel(cec);  // answered 408 by onBody
      else
        self->closeNow();
    });
  }

  void disarm() {
    ++timerSeq_;
    timer_.cancel();
  }

  void closeNow() {
    if (phase_ == Phase::closed) return;
    phase_ = Phase::closed;
    disarm();
    error_code ec;
    socket_.close(ec);
  }

  // Under srv_.mu.
  void setBusyLocked(bool b) {
    if (busy_ == b) return;
    busy_ = b;
    if (b) {
      ++srv_.busy;
    } else {
      --srv_.busy;
      srv_.cv.notify_all();
    }
  }

  HttpServer::Impl& srv_;
  net::any_io_executor ex_;
  tcp::socket socket_;
  net::steady_timer timer_;
  std::shared_ptr<ConnSlot> slot_;
  beast::flat_buffer buffer_;

  // On the strand (or on the worker while the handler runs).
  Phase phase_ = Phase::idle;
  bool first_ = true;
  Clock::time_point headerDeadline_;
  std::uint64_t timerSeq_ = 0;
  bool timedOut_ = false;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::request<http::string_body> breq_;
  Request req_;
  std::optional<RawConnection> raw_;
  bool keepAlive_ = false;
  unsigned version_ = 11;
  bool head_ = false;
  Response res_;
  std::string out_;
  std::size_t partIndex_ = 0;
  bool partStarted_ = false;
  std::uint64_t partLeft_ = 0;
  std::size_t lingerLeft_ = 0;

  std::mutex cutMu_;  // taken before srv_.mu
  bool taken_ = false;
  bool cut_ = false;

  bool busy_ = false;  // under srv_.mu
};

void HttpServer::Impl::accept(std::size_t i) {
  // Each connection gets a strand of its own.
  acceptors[i]->async_accept(
      net::make_strand(ioc), net::bind_executor(acceptStrand, [this, i](error_code ec,
                                                                        tcp::socket s) {
        if (ec == net::error::operation_aborted || !acceptors[i]->is_open()) return;
        if (ec) return onAcceptError(i, ec);
        if (acceptFailures > 0) {
          logf("[Server] Accepting again after {} failed attempts", acceptFailures);
          acceptFailures = 0;
        }
        startSession(std::move(s));
        accept(i);
      }));
}

void HttpServer::Impl::onAcceptError(std::size_t i, const error_code& ec) {
  // Once per burst: the retries of one shortage say nothing new.
  if (acceptFailures++ == 0) logf("[Server] Accept error: {}; retrying", ec.message());
  retryTimers[i]->expires_after(kAcceptRetry);
  retryTimers[i]->async_wait(net::bind_executor(acceptStrand, [this, i](error_code tec) {
    if (!tec && acceptors[i]->is_open()) accept(i);
  }));
}

void HttpServer::Impl::startSession(tcp::socket s) {
  // asio accepts without close-on-exec; the spawn paths close the rest, but
  // a child started by other means must not keep a client connected.
  sys::keepFromChildren(s.native_handle());
  error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  {
    std::lock_guard lock(mu);
    if (shuttingDown) {
      s.close(ec);
      return;
    }
  }
  if (count->open.load() >= opts.maxConnections) return refuse(s);
  auto session = std::make_shared<Session>(*this, std::move(s));
  net::dispatch(session->executor(), [session] { session->start(); });
}

// Beyond the cap: a short answer written at once, without a session.
void HttpServer::Impl::refuse(tcp::socket& s) {
  Response res;
  writeError(res, 503, "Server busy");
  std::string bytes = responseHead(res, false, 11) + res.body;
  error_code ec;
  s.non_blocking(true, ec);
  s.write_some(net::buffer(bytes), ec);
  s.shutdown(tcp::socket::shutdown_send, ec);
  // Unread request bytes would turn the close into a reset.
  std::array<char, 4096> sink;
  while (!ec && s.available(ec) > 0) s.read_some(net::buffer(sink), ec);
  s.close(ec);
}

HttpServer::HttpServer(Handler handler, HttpServerOptions opts)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(opts))) {}

HttpServer::~HttpServer() {
  Impl& s = *impl_;
  bool serving;
  {
    std::lock_guard lock(s.mu);
    s.shuttingDown = true;
    serving = s.serving;
  }
  if (serving) net::post(s.acceptStrand, [&s] { s.closeAcceptors(); });
  // Handlers still running end on their own (the owner has cancelled what
  // they wait for); queued requests are dropped with their sessions.
  s.pool.stop();
  s.ioc.stop();
  for (auto& t : s.ioThreads) t.join();
  s.work.reset();
  // No thread runs the I/O context now. Whatever is still pending there
  // (sessions, timers) dies with it.
  bool closed;
  {
    std::lock_guard lock(s.mu);
    closed = s.listenerClosed;
  }
  if (!closed) s.closeAcceptors();
}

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
      auto a = std::make_unique<tcp::acceptor>(impl_->acceptStrand);
      tcp::endpoint endpoint(addr, p);
      a->open(endpoint.protocol(), ec);
      if (ec) {
        if (ep.optional && ec == net::error::address_family_not_supported) continue;
        failure = Error(fmt::format("listen tcp {}: socket: {}", where, ec.message()));
        break;
      }
      // Or a child that outlives the launcher keeps the port bound.
      sys::keepFromChildren(a->native_handle());
      if (addr.is_v6()) a->set_option(net::ip::v6_only(true), ec);
      a->set_option(tcp::acceptor::reuse_address(true), ec);
      a->bind(endpoint, ec);
      if (ec) {
        if (ep.optional && (ec == boost::system::errc::address_not_available ||
                            ec == net::error::address_family_not_supported))
          continue;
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
      if (p == 0) p = a->local_endpoint().port();
      bound.push_back(std::move(a));
    }
    if (retry) continue;
    if (failure) return fail(*failure);
    if (bound.empty()) return fail("listen: no address to listen on");
    impl_->acceptors = std::move(bound);
    for (std::size_t i = 0; i < impl_->acceptors.size(); ++i)
      impl_->retryTimers.push_back(std::make_unique<net::steady_timer>(impl_->acceptStrand));
    impl_->boundPort = p;
    return {};
  }
}

Result<void> HttpServer::Serve() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.shuttingDown) return {};
    if (s.acceptors.empty()) return fail("http: Serve before Listen");
    if (s.serving) return fail("http: already serving");
    s.serving = true;
  }
  s.work.emplace(s.ioc.get_executor());
  net::post(s.acceptStrand, [&s] {
    for (std::size_t i = 0; i < s.acceptors.size(); ++i) s.accept(i);
  });
  const std::size_t n = std::max<std::size_t>(1, s.opts.ioThreads);
  for (std::size_t i = 0; i < n; ++i) {
    try {
      s.ioThreads.emplace_back([&s] {
        for (;;) {
          try {
            s.ioc.run();
            return;
          } catch (const std::exception& e) {
            logf("[Server] Connection failed: {}", e.what());
          }
        }
      });
    } catch (const std::system_error& e) {
      if (s.ioThreads.empty()) return fail("http: serve: {}", e.what());
      break;
    }
  }
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.listenerClosed; });
  return {};
}

Result<void> HttpServer::Shutdown(Clock::duration limit) {
  Impl& s = *impl_;
  const auto deadline = Clock::now() + limit;
  std::unique_lock lock(s.mu);
  s.shuttingDown = true;
  if (s.serving) {
    net::post(s.acceptStrand, [&s] { s.closeAcceptors(); });
  } else {
    lock.unlock();
    s.closeAcceptors();
    lock.lock();
  }
  // The lock is let go while posting: the last reference to a session
  // may be dropped here, and its destructor takes the lock.
  auto each = [&](void (Session::*fn)()) {
    std::vector<std::shared_ptr<Session>> live;
    for (Session* p : s.sessions)
      if (auto sp = p->weak_from_this().lock()) live.push_back(std::move(sp));
    lock.unlock();
    for (auto& sp : live) net::post(sp->executor(), [sp, fn] { ((*sp).*fn)(); });
    live.clear();
    lock.lock();
  };
  each(&Session::onShutdown);
  if (s.cv.wait_until(lock, deadline, [&] { return s.busy == 0; })) return {};
  // Requests still running are abandoned: their connections are cut.
  each(&Session::cut);
  return fail(deadlineExceededError());
}

std::uint16_t HttpServer::port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->boundPort;
}

}  // namespace vl::httpd
