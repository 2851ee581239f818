/*
 * Runs one client connection as a chain of asynchronous steps: wait for bytes, read and check the
 * header, read the body, run the handler on a worker, write the answer, then wait again or linger
 * and close. phase_ records the current step, and completions compare it to notice that the
 * connection was closed meanwhile. Pending operations hold a shared_ptr to the session, which
 * keeps it alive until they finish. Handlers and file reads normally run on the pool and post
 * their results back to ex_. cutMu_ settles whether the server or the handler gets the socket, and
 * srv_.mu guards the state shared with other sessions.
 */
#include "http/server/session.hpp"

#include <array>
#include <limits>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "common/log.hpp"
#include "common/text.hpp"
#include "http/server/target.hpp"

namespace vl::httpd {

namespace {

constexpr std::size_t kBlockSize = 64 * 1024;
// After an error answer the rest of the request is read and dropped for a
// moment before the close, so that the client sees the answer rather than
// a reset.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 256 * 1024;

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

bool statusHasBody(int status) { return status >= 200 && status != 204 && status != 304; }

// A CR or LF in a value would begin a new header line. With both turned into spaces, "a\r\nX: 1"
// stays a single line, "a  X: 1".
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
  // The session alone decides whether the connection stays open. HTTP/1.1 keeps it open by default
  // and HTTP/1.0 closes it, so the field is written only where the choice departs from the
  // default.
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
  // Beast's HTTP errors share one category, while socket failures such as a reset or a cancelled
  // read belong to others. end_of_stream is in the HTTP category too, so onHeader has to test for
  // it separately.
  return ec.category() == http::make_error_code(http::error::end_of_stream).category();
}

}  // namespace

Session::Session(HttpServer::Impl& srv, tcp::socket s)
    : srv_(srv),
      ex_(s.get_executor()),
      socket_(std::move(s)),
      timer_(ex_),
      slot_(std::make_shared<ConnSlot>(srv.count)) {
  std::lock_guard lock(srv_.mu);
  srv_.sessions.insert(this);
}

Session::~Session() {
  std::lock_guard lock(srv_.mu);
  setBusyLocked(false);
  srv_.sessions.erase(this);
}

// Call this once a shared_ptr owns the session, since waitRequest uses shared_from_this. The first
// header deadline counts from here, so a client that connects and stays silent uses it up.
void Session::start() {
  headerDeadline_ = Clock::now() + srv_.opts.headerTimeout;
  waitRequest();
}

void Session::onShutdown() {
  // In the other phases the request may finish; waitRequest, afterHandler and linger look at
  // shuttingDown later and end the connection then.
  if (phase_ == Phase::idle || phase_ == Phase::lingering) closeNow();
}

void Session::cut() {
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

void Session::waitRequest() {
  phase_ = Phase::idle;
  {
    std::lock_guard lock(srv_.mu);
    setBusyLocked(false);
    // closeNow takes no lock itself, so it can be called here with srv_.mu held.
    if (srv_.shuttingDown) {
      closeNow();
      return;
    }
  }
  // Bytes already in buffer_ do not make the socket readable again, so waiting on it could stall a
  // request that has fully arrived.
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

void Session::beginRequest() {
  {
    // Checking for shutdown and becoming busy under one lock leaves no gap in which shutdown could
    // see this session as idle while it starts a request.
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
  // An error answer may be needed before convertRequest sets the real values, so these stand in:
  // HTTP/1.1, not HEAD, close afterwards.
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

void Session::onHeader(const error_code& ec) {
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
  // Such a client may hold back the body until it sees the interim answer, so reading starts after
  // that is written. As admitHeader has already run, a request it refuses is not invited to send
  // its body.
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

bool Session::admitHeader() {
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
  // A chunked body declares no length and passes the check above. The parser counts it against
  // this limit while reading and fails with body_limit, which onBody answers with 413.
  parser_->body_limit(limit);
  return true;
}

void Session::readBody() {
  http::async_read(socket_, buffer_, *parser_,
                   [self = shared_from_this()](error_code ec, std::size_t) {
                     self->onBody(ec);
                   });
}

void Session::onBody(const error_code& ec) {
  disarm();
  if (phase_ != Phase::body) return;
  if (!ec) return dispatch();
  Response res;
  // Tested first because the timer ends the read by cancelling it, and that error alone would lead
  // to closeNow without an answer.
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

void Session::dispatch() {
  convertRequest();
  // The handler gets references into the session. They hold until afterHandler resets raw_, and
  // the submitted job keeps the session alive meanwhile.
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

void Session::convertRequest() {
  std::optional<std::uint64_t> declared;
  // The length has to be read before release() moves the message out and the parser is destroyed.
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

void Session::runHandler() {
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
  // Whatever the handler had filled in before it threw is discarded, so no half-built answer goes
  // out.
  if (failed) {
    *res = Response{};
    writeError(*res, 500, "Internal Server Error");
  }
  net::post(ex_, [self = shared_from_this(), res, failed] {
    self->afterHandler(std::move(*res), failed);
  });
}

bool Session::detach() {
  // Called from the handler's thread, this can race with cut(). Whichever locks cutMu_ first wins,
  // and the other sees taken_ or cut_ and backs off. cutMu_ is taken before srv_.mu; the opposite
  // order elsewhere could deadlock.
  std::lock_guard lock(cutMu_);
  if (cut_) return false;
  taken_ = true;
  std::lock_guard srvLock(srv_.mu);
  setBusyLocked(false);
  return true;
}

void Session::afterHandler(Response res, bool failed) {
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

void Session::respondAndClose(Response res) {
  keepAlive_ = false;
  if (version_ == 0) version_ = 11;
  startWrite(std::move(res));
}

void Session::startWrite(Response res) {
  phase_ = Phase::writing;
  res_ = std::move(res);
  // The head is built before the body is dropped below, so an answer to HEAD still reports the
  // length of the full body.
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

void Session::writeMore() {
  // Byte parts gather in out_ behind the head until a file block or the end causes a flush. One
  // file block is read and written before the next is fetched: a part of 150000 bytes goes out as
  // 65536, 65536 and 18928.
  while (partIndex_ < res_.parts.size()) {
    BodyPart& part = res_.parts[partIndex_];
    if (!part.file) {
      out_ += part.bytes;
      ++partIndex_;
      continue;
    }
    std::optional<std::uint64_t> seekTo;
    if (!partStarted_) {
      // Only the first block of a part seeks; later blocks go on from where the stream stands.
      // Parts that share one stream therefore still start at their own offsets.
      seekTo = part.offset;
      partLeft_ = part.length;
      partStarted_ = true;
    }
    if (partLeft_ == 0) {
      ++partIndex_;
      partStarted_ = false;
      continue;
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(partLeft_, kBlockSize));
    return readPart(part.file, seekTo, want);
  }
  flush(true, false);
}

// File blocks are read on a worker: a slow disk holds up this response
// alone, never the I/O threads that every other connection shares.
void Session::readPart(std::shared_ptr<std::istream> file, std::optional<std::uint64_t> seekTo,
                       std::size_t want) {
  auto job = [self = shared_from_this(), file = std::move(file), seekTo, want] {
    std::string block(want, '\0');
    if (seekTo) {
      // An earlier read that met the end of the file leaves error bits set, and reads on a failed
      // stream deliver nothing.
      file->clear();
      file->seekg(static_cast<std::streamoff>(*seekTo));
    }
    file->read(block.data(), static_cast<std::streamsize>(want));
    block.resize(static_cast<std::size_t>(std::max<std::streamsize>(file->gcount(), 0)));
    net::post(self->ex_, [self, block = std::move(block)]() mutable {
      self->partRead(std::move(block));
    });
  };
  // Without a worker the read runs here, as a last resort.
  if (!srv_.pool.submit(job)) job();
}

void Session::partRead(std::string block) {
  if (phase_ != Phase::writing) return;  // closed meanwhile
  if (block.empty()) {
    // The file shrank under us: the declared length cannot be met.
    logf("[Server] File ended early while sending; closing connection");
    keepAlive_ = false;
    res_.parts.clear();
    partIndex_ = 0;
    return flush(/*last=*/true, /*broken=*/true);
  }
  partLeft_ -= block.size();
  out_ += block;
  flush(false, false);
}

void Session::flush(bool last, bool broken) {
  // The deadline covers one flush, not the whole response, so a long download may continue as long
  // as each piece is written within idleTimeout.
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

void Session::linger() {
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

void Session::drain() {
  // out_ is empty after the last flush and serves here as scratch space; what is read into it is
  // dropped.
  out_.resize(16 * 1024);
  socket_.async_read_some(net::buffer(out_), [self = shared_from_this()](error_code ec,
                                                                          std::size_t n) {
    if (ec || self->phase_ != Phase::lingering || n >= self->lingerLeft_) return self->closeNow();
    self->lingerLeft_ -= n;
    self->drain();
  });
}

void Session::arm(Clock::time_point deadline) {
  // When a timer is cancelled just after it expired, its handler may already be queued without an
  // error. Its number then no longer equals timerSeq_, so the stale handler does nothing.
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

void Session::disarm() {
  ++timerSeq_;
  timer_.cancel();
}

void Session::closeNow() {
  // Repeated calls do nothing. Closing the socket makes pending operations complete with an error,
  // which releases their references to the session.
  if (phase_ == Phase::closed) return;
  phase_ = Phase::closed;
  disarm();
  error_code ec;
  socket_.close(ec);
}

void Session::setBusyLocked(bool b) {
  if (busy_ == b) return;
  busy_ = b;
  if (b) {
    ++srv_.busy;
  } else {
    --srv_.busy;
    srv_.cv.notify_all();
  }
}

// Works on the bare socket, without a session. Non-blocking mode keeps a slow client from holding
// up the caller, at the price that an answer too big for the send buffer is cut short.
void refuseBusy(tcp::socket& s) {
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

}  // namespace vl::httpd
