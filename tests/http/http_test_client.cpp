#include "http/http_test_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "common/text.hpp"
#include "support/socket_wait.hpp"

namespace vl::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

struct TestClient::Impl {
  std::uint16_t port;
  // Must precede sock, which is built on it and has to be destroyed first. It is never run, since
  // the socket calls here are synchronous.
  net::io_context ioc;
  tcp::socket sock{ioc};
  beast::flat_buffer buf;
  bool connected = false;

  Result<void> connect() {
    // The flag records only what this side did: it stays true after the server closes, until
    // close() resets it and the next send connects anew.
    if (connected) return {};
    boost::system::error_code ec;
    sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return fail("connect: {}", ec.message());
    connected = true;
    // Bytes left from an earlier connection would be parsed as the start of the next response.
    buf.clear();
    return {};
  }
};

TestClient::TestClient(std::uint16_t port) : impl_(std::make_unique<Impl>()) { impl_->port = port; }
TestClient::~TestClient() { close(); }

void TestClient::close() {
  boost::system::error_code ec;
  impl_->sock.close(ec);
  impl_->connected = false;
}

Result<void> TestClient::sendOnly(std::string_view bytes) {
  if (auto r = impl_->connect(); !r) return r;
  boost::system::error_code ec;
  // With empty bytes nothing is written, so sendOnly("") just opens the connection.
  net::write(impl_->sock, net::buffer(bytes.data(), bytes.size()), ec);
  if (ec) return fail("write: {}", ec.message());
  return {};
}

Result<TestResponse> TestClient::readResponse(bool headRequest) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  // An answer to HEAD may declare a Content-Length but carries no body; without the skip the read
  // would wait for bytes that never come.
  parser.skip(headRequest);
  boost::system::error_code ec;
  http::read(impl_->sock, impl_->buf, parser, ec);
  if (ec) return fail("read: {}", ec.message());
  auto& res = parser.get();
  TestResponse out;
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res)
    out.headers.add(std::string(f.name_string()), std::string(f.value()));
  out.body = std::move(res.body());
  out.keepAlive = res.keep_alive();
  return out;
}

Result<TestResponse> TestClient::raw(std::string_view bytes, bool headRequest) {
  if (auto r = sendOnly(bytes); !r) return fail(r.error());
  return readResponse(headRequest);
}

Result<TestResponse> TestClient::request(std::string_view method, std::string_view target,
                                         const HeaderList& headers, std::string_view body) {
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  bool hostGiven = false;
  for (const auto& [k, v] : headers) {
    if (equalFold(k, "Host")) {
      hostGiven = true;
      // An empty Host still counts as given, so neither this line nor the default below is sent.
      if (v.empty()) continue;
    }
    req += k + ": " + v + "\r\n";
  }
  if (!hostGiven) req += "Host: 127.0.0.1:" + std::to_string(impl_->port) + "\r\n";
  // An empty POST or PUT still declares its length, as 0.
  if (!body.empty() || method == "POST" || method == "PUT")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  return raw(req, method == "HEAD");
}

bool TestClient::readable(std::chrono::milliseconds limit) {
  if (!impl_->connected) return false;
  // Bytes already taken off the socket are invisible to poll, so the buffer is asked first.
  if (impl_->buf.size() > 0) return true;
  return pollSocket(impl_->sock.native_handle(), POLLIN, limit) != 0;
}

void TestClient::endSending() {
  boost::system::error_code ec;
  impl_->sock.shutdown(tcp::socket::shutdown_send, ec);
}

bool TestClient::closedByPeer() {
  if (!impl_->connected) return true;
  // A read that ends with EOF or a reset means the server closed its side.
  boost::system::error_code ec;
  if (pollSocket(impl_->sock.native_handle(), POLLIN, std::chrono::seconds(10)) == 0) return false;
  char c;
  // Takes a byte off the connection if one arrives, and then answers false. Call it only after the
  // expected responses have been read.
  auto n = impl_->sock.read_some(net::buffer(&c, 1), ec);
  return n == 0 && (ec == net::error::eof || ec == net::error::connection_reset);
}

Result<TestResponse> httpRequest(std::uint16_t port, std::string_view method,
                                 std::string_view target, const HeaderList& headers,
                                 std::string_view body) {
  TestClient c(port);
  return c.request(method, target, headers, body);
}

}  // namespace vl::test
