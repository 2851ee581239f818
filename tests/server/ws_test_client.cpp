#include "server/ws_test_client.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace vl::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

struct WsTestClient::Impl {
  net::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  std::thread reader;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::string> messages;
  bool ended = false;
  boost::system::error_code endError;

  void readLoop() {
    beast::flat_buffer buf;
    for (;;) {
      boost::system::error_code ec;
      ws.read(buf, ec);
      std::lock_guard lock(mu);
      if (ec) {
        ended = true;
        endError = ec;
        cv.notify_all();
        return;
      }
      messages.push_back(beast::buffers_to_string(buf.data()));
      buf.consume(buf.size());
      cv.notify_all();
    }
  }
};

WsTestClient::WsTestClient() : impl_(std::make_unique<Impl>()) {}

WsTestClient::~WsTestClient() {
  // Wakes a blocked reader; the descriptor is closed after the join.
  ::shutdown(impl_->ws.next_layer().native_handle(), SHUT_RDWR);
  if (impl_->reader.joinable()) impl_->reader.join();
  boost::system::error_code ec;
  impl_->ws.next_layer().close(ec);
}

Result<std::unique_ptr<WsTestClient>> WsTestClient::connect(std::uint16_t port,
                                                            WsClientOptions opts) {
  std::unique_ptr<WsTestClient> c(new WsTestClient());
  auto& sock = c->impl_->ws.next_layer();
  boost::system::error_code ec;
  sock.open(tcp::v4(), ec);
  if (ec) return fail("open: {}", ec.message());
  if (opts.receiveBufferBytes > 0)
    sock.set_option(net::socket_base::receive_buffer_size(opts.receiveBufferBytes), ec);
  sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return fail("connect: {}", ec.message());
  if (!opts.origin.empty()) {
    c->impl_->ws.set_option(websocket::stream_base::decorator(
        [origin = opts.origin](websocket::request_type& req) {
          req.set(beast::http::field::origin, origin);
        }));
  }
  c->impl_->ws.handshake("127.0.0.1:" + std::to_string(port), "/ws", ec);
  if (ec) return fail("handshake: {}", ec.message());
  if (opts.read) c->startReading();
  return c;
}

Result<void> WsTestClient::send(const std::string& text) {
  boost::system::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(net::buffer(text), ec);
  if (ec) return fail("write: {}", ec.message());
  return {};
}

void WsTestClient::startReading() {
  if (!impl_->reader.joinable()) impl_->reader = std::thread([this] { impl_->readLoop(); });
}

std::vector<std::string> WsTestClient::messages() const {
  std::lock_guard lock(impl_->mu);
  return impl_->messages;
}

bool WsTestClient::waitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
                           std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return pred(impl_->messages); });
}

bool WsTestClient::waitEnded(std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->ended; });
}

bool WsTestClient::resetByPeer() const {
  pollfd pfd{impl_->ws.next_layer().native_handle(), POLLIN, 0};
  if (::poll(&pfd, 1, 0) <= 0) return false;
  return (pfd.revents & (POLLERR | POLLHUP)) != 0;
}

bool WsTestClient::closedByServer() const {
  pollfd pfd{impl_->ws.next_layer().native_handle(), POLLRDHUP, 0};
  if (::poll(&pfd, 1, 0) <= 0) return false;
  return (pfd.revents & (POLLRDHUP | POLLERR | POLLHUP)) != 0;
}

bool WsTestClient::endedWithCloseFrame() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ended && impl_->endError == websocket::error::closed;
}

void WsTestClient::disconnect() {
  // Stop the reader first: the stream is not used from two threads at once.
  ::shutdown(impl_->ws.next_layer().native_handle(), SHUT_RD);
  if (impl_->reader.joinable()) impl_->reader.join();
  boost::system::error_code ec;
  impl_->ws.next_layer().close(ec);
}

}  // namespace vl::test
