// Accepting connections: binding the endpoints, the accept loop with its
// retries, and handing each connection to a session (or refusing it).

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "common/log.hpp"
#include "http/server/server_state.hpp"
#include "http/server/session.hpp"
#include "sys/descriptors.hpp"

namespace vl::httpd {

namespace {

// Between attempts after a failed accept (out of descriptors and the like).
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

}  // namespace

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
  if (count->open.load() >= opts.maxConnections) return refuseBusy(s);
  auto session = std::make_shared<Session>(*this, std::move(s));
  net::dispatch(session->executor(), [session] { session->start(); });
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
      sys::prepareListenSocket(a->native_handle());
      a->bind(endpoint, ec);
      if (ec) {
        if (ep.optional && (ec == boost::system::errc::address_not_available ||
                            ec == net::error::address_family_not_supported))
          continue;
        if (port == 0 && !bound.empty() && ec == net::error::address_in_use && attempt < 10) {
          retry = true;
          break;
        }
        failure = Error(fmt::format("listen tcp {}: bind: {}", where, ec.message()),
                        ec == net::error::access_denied ? ErrorCode::access_denied : ErrorCode::none);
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

}  // namespace vl::httpd
