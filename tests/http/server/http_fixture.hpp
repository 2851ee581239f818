/*
 * Runs an HttpServer for the length of a scope. The constructor listens before it starts the
 * thread, so port() is valid at once, and the destructor shuts down and joins.
 */
#pragma once

// An HttpServer on a free port of 127.0.0.1, serving on its own thread.

#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "http/server/http_server.hpp"

namespace vl::httpd {

class Running {
 public:
  explicit Running(Handler h, HttpServerOptions o = {}) : srv(std::move(h), o) {
    auto r = srv.Listen({{"127.0.0.1"}}, 0);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    thread = std::thread([this] { served = srv.Serve(); });
  }
  ~Running() { (void)shutdown(); }

  Result<void> shutdown(Clock::duration limit = std::chrono::seconds(10)) {
    // Already joined, as when a test shut down by itself before the destructor.
    if (!thread.joinable()) return {};
    auto r = srv.Shutdown(limit);
    thread.join();
    return r;
  }
  std::uint16_t port() { return srv.port(); }

  HttpServer srv;
  std::thread thread;
  // Written by the serving thread, so read it only after shutdown has joined.
  Result<void> served;
};

}  // namespace vl::httpd
