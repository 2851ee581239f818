#pragma once

// The HTTP listener: plain HTTP/1.x, one thread per connection, keep-alive,
// graceful shutdown. Transport types stay in the implementation.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "http/message.hpp"

namespace vl::httpd {

struct HttpServerOptions {
  // Request bodies are read whole before the handler runs; this bounds
  // the memory one request can take.
  std::uint64_t maxBodyBytes = 64ull << 20;
  std::uint32_t maxHeaderBytes = 1u << 20;
};

struct ListenEndpoint {
  std::string address;  // IP literal
  // When set, an address the machine does not have (no IPv6) is skipped
  // instead of failing.
  bool optional = false;
};

class HttpServer {
 public:
  explicit HttpServer(Handler handler, HttpServerOptions opts = {});
  ~HttpServer();  // closes everything and joins every connection thread
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds every endpoint on one port; port 0 picks a free one (shared by
  // all endpoints). Any failure closes what was bound.
  Result<void> Listen(const std::vector<ListenEndpoint>& endpoints, std::uint16_t port);

  // Accepts and serves until Shutdown begins; returns at once when it
  // already has.
  Result<void> Serve();

  // Stops accepting, closes idle connections and waits up to `limit` for
  // requests in progress; then closes what is left and fails with
  // "context deadline exceeded". Taken-over connections are left alone.
  Result<void> Shutdown(Clock::duration limit);

  // The bound port, 0 before Listen.
  std::uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Percent-decodes a URL path once ("+" stays "+"); fails on a bad escape.
Result<std::string> unescapePath(std::string_view s);
// Escapes a path the way URLs carry it (keeps "/" and the sub-delimiters
// that paths allow).
std::string escapePath(std::string_view s);

}  // namespace vl::httpd
