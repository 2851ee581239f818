#pragma once

// Socket waits for the test helpers, the same on POSIX and Windows: poll()
// there, WSAPoll() here, and a blocking-looking socket whose waits a stop
// can end.

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

#include <chrono>
#include <cstddef>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/system_error.hpp>

namespace vl::test {

#ifdef _WIN32
using PollFd = WSAPOLLFD;
inline int pollSockets(PollFd* fds, unsigned n, int timeoutMs) { return WSAPoll(fds, n, timeoutMs); }
#else
using PollFd = pollfd;
inline int pollSockets(PollFd* fds, unsigned n, int timeoutMs) { return ::poll(fds, n, timeoutMs); }
// A peer's orderly close (Linux); Wine reports none while data is queued.
constexpr short kPeerClosed = POLLRDHUP;
#endif

// The events seen on one socket within `limit` (0 when none).
inline short pollSocket(boost::asio::ip::tcp::socket::native_handle_type s, short events,
                        std::chrono::milliseconds limit) {
  PollFd fd{s, events, 0};
  if (pollSockets(&fd, 1, static_cast<int>(limit.count())) <= 0) return 0;
  return fd.revents;
}

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Every blocking step waits in poll() on its socket and on the reading end
// of a loopback pair, which becomes readable (for good) when the server
// stops: a stop wakes accept, reads and writes alike, on Windows too,
// where shutdown() does not wake a blocked accept or read.
class Waker {
 public:
  explicit Waker(net::io_context& ioc) : reader_(ioc), writer_(ioc) {
    tcp::acceptor a(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    writer_.connect(a.local_endpoint());
    a.accept(reader_);
  }
  void wake() {
    boost::system::error_code ec;
    const char b = 1;
    writer_.write_some(net::buffer(&b, 1), ec);
  }
  // Until `s` is ready for reading (or writing); false once woken.
  bool wait(tcp::socket::native_handle_type s, bool forWrite) {
    const short ev = forWrite ? POLLOUT : POLLIN;
    PollFd fds[2] = {{s, ev, 0}, {reader_.native_handle(), POLLIN, 0}};
    while (pollSockets(fds, 2, -1) < 0) {
    }
    return fds[1].revents == 0;
  }

 private:
  tcp::socket reader_;
  tcp::socket writer_;
};

// A non-blocking socket that Beast reads and writes as a blocking one,
// giving up with operation_aborted when the server stops.
class WakeableSocket {
 public:
  WakeableSocket(tcp::socket& s, Waker& w) : s_(s), w_(w) {}
  using executor_type = tcp::socket::executor_type;
  executor_type get_executor() { return s_.get_executor(); }
  tcp::socket& socket() { return s_; }
  template <class Buffers>
  std::size_t read_some(const Buffers& b, boost::system::error_code& ec) {
    return io(b, ec, false, [&](boost::system::error_code& e) { return s_.read_some(b, e); });
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& b) {
    boost::system::error_code ec;
    auto n = read_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& b, boost::system::error_code& ec) {
    return io(b, ec, true, [&](boost::system::error_code& e) { return s_.write_some(b, e); });
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& b) {
    boost::system::error_code ec;
    auto n = write_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  template <class Buffers, class Op>
  std::size_t io(const Buffers& b, boost::system::error_code& ec, bool forWrite, Op op) {
    if (net::buffer_size(b) == 0) {
      ec = {};
      return 0;
    }
    for (;;) {
      std::size_t n = op(ec);
      if (ec != net::error::would_block && ec != net::error::try_again) return n;
      if (!w_.wait(s_.native_handle(), forWrite)) {
        ec = net::error::operation_aborted;
        return 0;
      }
    }
  }
  tcp::socket& s_;
  Waker& w_;
};

// The end of a WebSocket connection over it: our side of the stream shut,
// the peer's rest read up to its close.
inline void teardown(boost::beast::role_type, WakeableSocket& s, boost::system::error_code& ec) {
  s.socket().shutdown(tcp::socket::shutdown_send, ec);
  char buf[2048];
  for (;;) {
    s.read_some(net::buffer(buf), ec);
    if (ec) break;
  }
  if (ec == net::error::eof) ec = {};
  boost::system::error_code ignored;
  s.socket().close(ignored);
}

}  // namespace vl::test
