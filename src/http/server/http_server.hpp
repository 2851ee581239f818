#pragma once

// The HTTP listener: plain HTTP/1.x with keep-alive and graceful shutdown.
// Requests are read asynchronously on a few I/O threads; a complete request
// runs its handler on a bounded pool of worker threads, so an idle or slow
// client holds a descriptor but no thread. Transport types stay in the
// implementation.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "http/server/message.hpp"

namespace vl::httpd {

struct HttpServerOptions {
  // Request bodies are read whole before the handler runs; this bounds the
  // memory one request can take. `bodyLimit`, when set, decides per path.
  std::uint64_t maxBodyBytes = 1u << 20;
  std::function<std::uint64_t(std::string_view path)> bodyLimit;
  std::uint32_t maxHeaderBytes = 1u << 20;

  // The header of a request must arrive within headerTimeout (counted from
  // the accept for a new connection, from its first byte on a kept-alive
  // one), its body within bodyTimeout, and a kept-alive connection is
  // closed after idleTimeout without a new request. A response that makes
  // no progress for idleTimeout is abandoned.
  std::chrono::milliseconds headerTimeout{30000};
  std::chrono::milliseconds bodyTimeout{30000};
  std::chrono::milliseconds idleTimeout{60000};

  // Open connections (taken-over ones included); beyond this a new one is
  // answered 503 and closed.
  std::size_t maxConnections = 4096;
  // Threads that run handlers; requests wait for a free one.
  std::size_t maxWorkers = 64;
  // Threads that read and write the connections; they never block.
  std::size_t ioThreads = 1;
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
  // Closes every connection and joins every thread. Sockets taken over by
  // handlers run on this server's I/O threads: they must be gone first.
  ~HttpServer();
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
  friend class Session;  // one connection, in the implementation
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vl::httpd
