#include "http/server/http_server.hpp"

#include <boost/asio/post.hpp>

#include "common/log.hpp"
#include "http/server/server_state.hpp"
#include "http/server/session.hpp"

namespace vl::httpd {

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
