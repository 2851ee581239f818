#pragma once

// What the listener, the sessions and the server's lifecycle share: the
// accepting sockets and I/O threads, the sessions alive, the worker pool
// and the connection count. Internal to the server.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "http/server/http_server.hpp"
#include "http/server/worker_pool.hpp"

namespace vl::httpd {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Strand = net::strand<net::io_context::executor_type>;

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
};

}  // namespace vl::httpd
