/*
 * Runs a blocking Beast WebSocket client over loopback, with one background thread gathering
 * incoming messages for the test thread to inspect. Connecting opens the socket, performs the
 * handshake and, unless told not to, starts that thread. Its loop appends to shared containers
 * under one mutex and signals a condition variable on which the wait functions sleep, until a
 * failed read records the end and its error. Teardown wakes and joins the thread before closing
 * the socket.
 */
#include "server/ws_test_client.hpp"

#include <condition_variable>
#include <map>
#include <optional>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "support/socket_wait.hpp"

namespace vl::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

// Declaration order matters: ws is built from sock and waker, and those from ioc, so each is
// constructed after what it uses and destroyed before it.
struct WsTestClient::Impl {
  net::io_context ioc;
  tcp::socket sock{ioc};
  // The reader blocks through this wrapper, so a stop can end its wait on
  // Windows too (where shutdown() does not wake a blocked read).
  Waker waker{ioc};
  websocket::stream<WakeableSocket> ws{sock, waker};
  std::thread reader;

  // Guards the containers below as well as ended and endError.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::string> messages;
  std::vector<std::string> types;  // of each message, "" when it has none
  std::map<std::string, std::size_t> counts;
  bool ended = false;
  boost::system::error_code endError;

  static std::string typeOf(const std::string& text) {
    // With exceptions turned off, malformed text yields a discarded value that is not an object,
    // so it gets "" instead of throwing on the reader thread. {"type":5} gets "" too.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_object() && j.contains("type") && j["type"].is_string())
      return j["type"].get<std::string>();
    return "";
  }

  void readLoop() {
    beast::flat_buffer buf;
    for (;;) {
      boost::system::error_code ec;
      ws.read(buf, ec);
      if (ec) {
        std::lock_guard lock(mu);
        ended = true;
        endError = ec;
        cv.notify_all();
        return;
      }
      // Everything that costs is done before the lock.
      std::string text = beast::buffers_to_string(buf.data());
      // A read appends to the buffer, so without this the next text would begin with the previous
      // message.
      buf.consume(buf.size());
      std::string type = typeOf(text);
      std::lock_guard lock(mu);
      // Must come before type is moved from. Both lists grow under the same lock, so index i
      // always means the same message in each.
      ++counts[type];
      types.push_back(std::move(type));
      messages.push_back(std::move(text));
      cv.notify_all();
    }
  }
};

WsTestClient::WsTestClient() : impl_(std::make_unique<Impl>()) {}

WsTestClient::~WsTestClient() {
  // Wakes a blocked reader; the socket is closed after the join.
  impl_->waker.wake();
  if (impl_->reader.joinable()) impl_->reader.join();
  boost::system::error_code ec;
  impl_->sock.close(ec);
}

Result<std::unique_ptr<WsTestClient>> WsTestClient::connect(std::uint16_t port,
                                                            WsClientOptions opts) {
  std::unique_ptr<WsTestClient> c(new WsTestClient());
  auto& sock = c->impl_->sock;
  boost::system::error_code ec;
  sock.open(tcp::v4(), ec);
  if (ec) return fail("open: {}", ec.message());
  // Done between open and connect, because TCP settles its window scaling while connecting.
  if (opts.receiveBufferBytes > 0)
    sock.set_option(net::socket_base::receive_buffer_size(opts.receiveBufferBytes), ec);
  sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return fail("connect: {}", ec.message());
  // Set after connecting, so that connect itself still blocks. From here a raw read on sock
  // returns would_block when nothing is queued, which closedByServer relies on under Windows.
  sock.non_blocking(true, ec);
  if (!opts.origin.empty()) {
    c->impl_->ws.set_option(websocket::stream_base::decorator(
        [origin = opts.origin](websocket::request_type& req) {
          req.set(beast::http::field::origin, origin);
        }));
  }
  // A refused upgrade, such as a 403 reply, also arrives here as an error.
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
  // A repeated call does nothing while the thread is joinable.
  if (!impl_->reader.joinable()) impl_->reader = std::thread([this] { impl_->readLoop(); });
}

std::vector<std::string> WsTestClient::messages() const {
  std::lock_guard lock(impl_->mu);
  return impl_->messages;
}

std::vector<std::string> WsTestClient::ofType(const std::string& type) const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < impl_->messages.size(); ++i)
    if (impl_->types[i] == type) out.push_back(impl_->messages[i]);
  return out;
}

std::size_t WsTestClient::count(const std::string& type) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->counts.find(type);
  return it == impl_->counts.end() ? 0 : it->second;
}

bool WsTestClient::waitForCount(const std::string& type, std::size_t n,
                                std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  // The count runs from the connection's start: after 5 have been seen, waiting for 3 more means
  // passing 8.
  return impl_->cv.wait_for(lock, limit, [&] {
    auto it = impl_->counts.find(type);
    return it != impl_->counts.end() && it->second >= n;
  });
}

bool WsTestClient::waitForMessages(const std::vector<std::string>& texts,
                                   std::chrono::milliseconds limit) const {
  // Each message is looked at once, however often the reader wakes us.
  std::vector<bool> found(texts.size(), false);
  std::size_t left = texts.size(), next = 0;
  std::unique_lock lock(impl_->mu);
  // Messages that came before the call count too, in any order. One message ticks off every equal
  // entry, so {"a","a"} needs a single "a".
  return impl_->cv.wait_for(lock, limit, [&] {
    for (; next < impl_->messages.size() && left > 0; ++next) {
      for (std::size_t i = 0; i < texts.size(); ++i) {
        if (!found[i] && impl_->messages[next] == texts[i]) {
          found[i] = true;
          --left;
        }
      }
    }
    return left == 0;
  });
}

bool WsTestClient::waitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
                           std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<std::size_t> seen;  // how many messages the last look saw
  for (;;) {
    std::vector<std::string> copy;
    {
      std::unique_lock lock(impl_->mu);
      // The first pass looks at once, even with no messages; later ones need a changed count. An
      // ended connection does not cut the wait short.
      if (!impl_->cv.wait_until(lock, deadline,
                                [&] { return !seen || impl_->messages.size() != *seen; }))
        return false;
      copy = impl_->messages;
    }
    seen = copy.size();
    if (pred(copy)) return true;
  }
}

bool WsTestClient::waitEnded(std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->ended; });
}

bool WsTestClient::resetByPeer() const {
  // Poll reports POLLERR and POLLHUP without being asked for them. The zero timeout makes this a
  // snapshot.
  return (pollSocket(impl_->sock.native_handle(), POLLIN, std::chrono::milliseconds(0)) & (POLLERR | POLLHUP)) != 0;
}

bool WsTestClient::closedByServer() const {
#ifdef _WIN32
  // Wine reports no hang-up while data is queued: take what is queued
  // (raw, so nothing is answered) until the end shows.
  char buf[4096];
  for (;;) {
    boost::system::error_code ec;
    impl_->sock.read_some(net::buffer(buf), ec);
    if (ec) return ec != net::error::would_block && ec != net::error::try_again;
  }
#else
  const short seen = pollSocket(impl_->sock.native_handle(), kPeerClosed, std::chrono::milliseconds(0));
  return (seen & (kPeerClosed | POLLERR | POLLHUP)) != 0;
#endif
}

bool WsTestClient::endedWithCloseFrame() const {
  std::lock_guard lock(impl_->mu);
  // Beast reports closed only after a close frame; a bare end of stream or a reset gives another
  // error.
  return impl_->ended && impl_->endError == websocket::error::closed;
}

// Closes the TCP socket without sending a close frame. Messages already collected stay readable.
void WsTestClient::disconnect() {
  // Stop the reader first: the stream is not used from two threads at once.
  impl_->waker.wake();
  if (impl_->reader.joinable()) impl_->reader.join();
  boost::system::error_code ec;
  impl_->sock.close(ec);
}

}  // namespace vl::test
