#pragma once

// One connection's state machine: read a request (header, then body), run
// the handler on the worker pool, write the response, then wait for the
// next request, linger before the close, or hand the socket over. Lives on
// the connection's strand; only cut() and detach() cross from other threads.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/server/raw_connection.hpp"
#include "http/server/server_state.hpp"

namespace vl::httpd {

namespace beast = boost::beast;
namespace http = boost::beast::http;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpServer::Impl& srv, tcp::socket s);

  ~Session();

  // The connection's strand.
  const net::any_io_executor& executor() const { return ex_; }

  void start();

  // Shutdown began: a connection between requests goes now, the others
  // after their response.
  void onShutdown();

  // Shutdown gave up waiting: the connection goes whatever it is doing.
  void cut();

 private:
  enum class Phase { idle, header, body, handling, writing, lingering, closed };

  // ---- reading a request ----

  void waitRequest();
  void beginRequest();
  void onHeader(const error_code& ec);

  // The request line and the declared length, checked before any of the
  // body is read; false when the request is refused (and being answered).
  bool admitHeader();
  void readBody();
  void onBody(const error_code& ec);

  // ---- running the handler ----

  void dispatch();

  // Completes our request from Beast's: headers, host, version, peer and
  // body; notes what the answer must follow (keep-alive, version, HEAD).
  void convertRequest();

  // On a worker. The strand leaves the session alone meanwhile, except for
  // cut(), which goes through cutMu_ like detach().
  void runHandler();
  bool detach();
  void afterHandler(Response res, bool failed);

  // ---- writing the response ----

  void respondAndClose(Response res);
  void startWrite(Response res);

  // Sends what is gathered in out_ together with the next block of the
  // current part; each write must make progress within idleTimeout.
  void writeMore();
  void readPart(std::shared_ptr<std::istream> file, std::optional<std::uint64_t> seekTo,
                std::size_t want);
  void partRead(std::string block);
  void flush(bool last, bool broken);

  // Ends our side, then drops what the client still sends for a moment.
  void linger();
  void drain();

  // ---- time limits and the end ----

  void arm(Clock::time_point deadline);
  void disarm();
  void closeNow();

  // Under srv_.mu.
  void setBusyLocked(bool b);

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

// Beyond the connection cap: a short 503 written at once, without a session.
void refuseBusy(tcp::socket& s);

}  // namespace vl::httpd
