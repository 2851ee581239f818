#pragma once

// The connection under a request, for handlers that take it over (the
// WebSocket upgrade). For sources built with Boost only: this pulls in Beast.

#include <functional>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/server/message.hpp"

namespace vl::httpd {

struct RawConnection {
  // Its executor is a strand on the server's I/O threads: a handler that
  // goes on with the socket asynchronously starts every operation there
  // and never blocks in it.
  boost::asio::ip::tcp::socket& socket;
  // Bytes read past the end of the request, if the client sent any.
  boost::beast::flat_buffer& buffer;
  boost::beast::http::request<boost::beast::http::string_body>& request;
  // Counts the connection against the server's cap while anybody holds it:
  // keep it as long as the socket.
  std::shared_ptr<void> slot;
  // False when the server has already cut the connection (shutdown).
  std::function<bool()> detach;
  bool taken = false;
};

// Takes the connection away from the HTTP server: no response is written
// for the request, shutdown neither waits for it nor closes it, and the
// handler owns the socket (it may move it out) until it returns. Null when
// the request has no connection under it or the server has cut it.
inline RawConnection* takeOver(const Request& req) {
  RawConnection* raw = req.raw;
  if (raw == nullptr) return nullptr;
  if (!raw->taken) {
    if (raw->detach && !raw->detach()) return nullptr;
    raw->taken = true;
  }
  return raw;
}

}  // namespace vl::httpd
