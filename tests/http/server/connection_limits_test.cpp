// What one client can hold of the listener: idle and slow connections,
// bodies beyond their route's limit, broken bodies, and connections beyond
// the cap.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/http_test_client.hpp"
#include "http/server/http_fixture.hpp"
#include "http/server/http_server.hpp"
#include "http/server/router.hpp"
#include "support/launcher_process.hpp"
#include "support/support.hpp"

namespace vl::httpd {
namespace {

using namespace std::chrono_literals;
using test::TestClient;
using test::threadCount;

// Connected, one request answered: accepted and counted by the server.
std::unique_ptr<TestClient> answeredClient(std::uint16_t port) {
  auto c = std::make_unique<TestClient>(port);
  auto r = c->request("GET", "/");
  EXPECT_TRUE(r && r->status == 200);
  return c;
}

TEST(ConnectionLimits, IdleAndBlockedConnectionsHoldNoThreads) {
  // Declared before the server, as are the counters, because handlers use them by reference until
  // Running is destroyed.
  Signal release;
  std::atomic<int> blocked{0};
  HttpServerOptions o;
  o.maxWorkers = 4;
  Running s(
      [&](const Request& q, Response& w) {
        if (q.path == "/block") {
          ++blocked;
          // Bounded, so the handler returns by itself even when a failed assertion leaves the test
          // before release.fire().
          release.waitFor(30s);
        }
        w.body = "ok";
      },
      o);
  // Starts the first worker before the baseline is taken. With maxWorkers at 4, at most 4 - 1 = 3
  // more threads may appear, which is the bound checked below.
  ASSERT_TRUE(test::httpRequest(s.port(), "GET", "/"));
  const int before = threadCount();  // serving, one worker started

  std::vector<std::unique_ptr<TestClient>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<TestClient>(s.port()));
    // Odd rounds only connect, and even ones stop in the middle of the Host header, so 150
    // connections wait in each state.
    ASSERT_TRUE(idle.back()->sendOnly(i % 2 ? "" : "GET / HTTP/1.1\r\nHo"));  // silent or half-sent
  }
  // Handlers that block hold workers, never the threads that read.
  std::vector<std::unique_ptr<TestClient>> slow;
  for (int i = 0; i < 2; ++i) {
    slow.push_back(std::make_unique<TestClient>(s.port()));
    ASSERT_TRUE(slow.back()->sendOnly("GET /block HTTP/1.1\r\nHost: h\r\n\r\n"));
  }
  // Both handlers must be inside their wait before /fast is sent; otherwise its answer would not
  // show that blocked handlers leave room for others.
  ASSERT_TRUE(test::eventually([&] { return blocked == 2; }));

  auto r = test::httpRequest(s.port(), "GET", "/fast");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  EXPECT_LE(threadCount() - before, 3) << "the other workers only";
  release.fire();
  for (auto& c : slow) EXPECT_TRUE(c->readResponse());
}

TEST(ConnectionLimits, TimeLimitsEndSlowAndIdleConnections) {
  HttpServerOptions o;
  // All three limits are far below the 10 s that readable and closedByPeer wait, so a connection
  // ended by its limit is seen well within the wait.
  o.headerTimeout = 300ms;
  o.bodyTimeout = 300ms;
  o.idleTimeout = 300ms;
  Running s([](const Request&, Response& w) { w.body = "ok"; }, o);
  struct Case {
    const char* name;
    std::string bytes;
    int status;  // 0: closed without an answer
  };
  const Case cases[] = {
      {"nothing sent", "", 0},
      {"header never ends", "GET / HTTP/1.1\r\nHost: h\r\n", 0},
      {"kept alive, then idle", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", 200},
      {"body never ends", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc", 408},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client(s.port());
    ASSERT_TRUE(client.sendOnly(c.bytes));
    if (c.status != 0) {
      // readResponse blocks without a time limit, so waiting here first turns a server that never
      // answers into a failure instead of a hang.
      ASSERT_TRUE(client.readable(10s));
      auto r = client.readResponse();
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, c.status);
    }
    // For status 0 this also proves that no answer was sent: closedByPeer returns false as soon as
    // it reads a byte.
    EXPECT_TRUE(client.closedByPeer());
  }
}

TEST(ConnectionLimits, BrokenBodiesAreAnsweredBeforeTheClose) {
  std::atomic<int> calls{0};
  Running s([&](const Request&, Response& w) {
    ++calls;
    w.body = "ok";
  });
  struct Case {
    const char* name;
    std::string bytes;
    bool endSending;  // the client ends its side after the bytes
  };
  const std::string chunked = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  // In the second case the size 2 covers "ab", and "c" stands where the line end must be. The last
  // two stop short, with 3 of 10 declared bytes and 2 of a chunk's 5.
  const Case cases[] = {
      {"chunk size not hex", chunked + "zz\r\nabc\r\n0\r\n\r\n", false},
      {"chunk longer than its size", chunked + "2\r\nabcdef\r\n0\r\n\r\n", false},
      {"body shorter than declared",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc", true},
      {"chunked body cut off", chunked + "5\r\nab", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client(s.port());
    ASSERT_TRUE(client.sendOnly(c.bytes));
    // Half-closing tells the server that no more bytes will come, while the answer can still be
    // read. Without it, the server would have to wait for the rest of the body.
    if (c.endSending) client.endSending();
    ASSERT_TRUE(client.readable(10s));
    auto r = client.readResponse();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 400);
    EXPECT_FALSE(r->keepAlive);
    EXPECT_TRUE(client.closedByPeer());
  }
  // A broken body must be refused before the handler runs, so none of the four cases may reach it.
  EXPECT_EQ(calls.load(), 0);
}

TEST(ConnectionLimits, BodiesBeyondTheRouteLimitAreRefusedUnread) {
  Router router;
  // Applies where a route sets no limit of its own: to /small and to paths that end in the
  // fallback, such as /elsewhere. /large has its own 1024.
  router.setBodyLimit(16);
  router.handle("/small", [](const Request& q, Response& w) { w.body = "got " + q.body; });
  router.handle("/large", [](const Request& q, Response& w) { w.body = "got " + q.body; },
                RouteOptions{.maxBodyBytes = 1024});
  router.setFallback([](const Request& q, Response& w) { w.body = "files " + q.body; });
  HttpServerOptions o;
  // The limit is looked up by path alone, so it can be applied before there is a complete request
  // to dispatch. The router is held by reference and must outlive the server.
  o.bodyLimit = [&](std::string_view path) { return router.bodyLimit(path); };
  Running s([&](const Request& q, Response& w) { router.dispatch(q, w); }, o);

  auto post = [](const char* path, std::size_t declared) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n", path, declared);
  };
  struct Case {
    const char* name;
    std::string bytes;  // the body is never sent when refused on its length
    int status;
  };
  // The sizes sit on both sides of the limit: 17 is refused and 16 accepted. The chunked body
  // declares no total, but its two chunks of a (hex, 10 bytes) add up to 20, over 16; it has no
  // closing chunk, so the refusal cannot wait for the end. 1000 passes on /large only because 1024
  // replaces the default.
  const Case cases[] = {
      {"declared beyond the route's limit", post("/small", 17), 413},
      {"declared beyond the default limit", post("/elsewhere", 17), 413},
      {"chunked beyond the limit",
       "POST /small HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "a\r\n0123456789\r\na\r\n0123456789\r\n",
       413},
      {"right at the limit", post("/small", 16) + std::string(16, 'x'), 200},
      {"a route with more room", post("/large", 1000) + std::string(1000, 'y'), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client(s.port());
    ASSERT_TRUE(client.sendOnly(c.bytes));
    ASSERT_TRUE(client.readable(10s));
    auto r = client.readResponse();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    // After a refusal the connection cannot be reused, since body bytes still on their way would
    // be read as the next request.
    if (c.status == 413) {
      EXPECT_TRUE(client.closedByPeer());
    }
  }
}

TEST(ConnectionLimits, ConnectionsBeyondTheCapAreTurnedAway) {
  HttpServerOptions o;
  o.maxConnections = 3;
  Running s([](const Request&, Response& w) { w.body = "ok"; }, o);
  std::vector<std::unique_ptr<TestClient>> held;
  // Each client has had an answer, so all three places are surely taken before the extra one
  // connects.
  for (int i = 0; i < 3; ++i) held.push_back(answeredClient(s.port()));

  TestClient extra(s.port());
  // Connects without sending a request, so the 503 must come from the connection itself being over
  // the cap.
  ASSERT_TRUE(extra.sendOnly(""));
  ASSERT_TRUE(extra.readable(10s));
  auto r = extra.readResponse();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "Server busy\n");
  EXPECT_TRUE(extra.closedByPeer());

  // A place that frees up is taken again.
  held.pop_back();
  // The server notices the closed client in its own time, so early attempts may still be turned
  // away and are repeated.
  EXPECT_TRUE(test::eventually([&] {
    auto again = test::httpRequest(s.port(), "GET", "/");
    return again && again->status == 200;
  }));
}

TEST(ConnectionLimits, AcceptErrorsAreLoggedOncePerShortage) {
  // A server process allowed 32 descriptors, and more clients than that.
  test::TempDir logs;
  // The shell lowers its own limit and then becomes the probe through exec, which keeps that
  // limit. The argument after the -c script is its $0, here the probe's path.
  test::LauncherProcess probe("/bin/sh", {"-c", "ulimit -n 32 && exec \"$0\"", VL_HTTP_PROBE_EXE},
                              logs.path());
  // The port is printed as a line; waiting for the newline keeps stoi from reading half a number.
  ASSERT_TRUE(test::eventually([&] { return probe.out().ends_with("\n"); })) << probe.err();
  const auto port = static_cast<std::uint16_t>(std::stoi(probe.out()));
  // Reads the log afresh on each call, so the count can grow between polls.
  auto logged = [&](std::string_view what) {
    const std::string err = probe.err();
    int n = 0;
    for (auto at = err.find(what); at != std::string::npos; at = err.find(what, at + 1)) ++n;
    return n;
  };
  auto acceptErrors = [&] { return logged("[Server] Accept error: "); };

  // Closing a crowd of clients can itself cause a short shortage while the
  // server drains them, so each round counts from where the last one left off.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const int before = acceptErrors();
    std::vector<int> fds;
    // Forty connections exceed the 32 descriptors the probe may hold, so accept must run out,
    // while connect succeeds because the kernel completes the handshake before accept.
    for (int i = 0; i < 40; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);  // the backlog takes it
      fds.push_back(fd);
    }
    ASSERT_TRUE(test::eventually([&] { return acceptErrors() == before + 1; })) << probe.err();
    // Retried ten times a second meanwhile, and not logged again.
    std::this_thread::sleep_for(600ms);
    // About six retries fall within the 600 ms, so logging each one would show up here.
    EXPECT_EQ(acceptErrors(), before + 1) << probe.err();

    for (int fd : fds) ::close(fd);
    // Answered once everything queued before it was accepted and closed.
    EXPECT_TRUE(test::eventually([&] {
      auto r = test::httpRequest(port, "GET", "/");
      return r && r->body == "ok";
    }));
    // Every shortage logged is followed by its recovery.
    EXPECT_TRUE(test::eventually([&] { return logged("[Server] Accepting again") == acceptErrors(); }))
        << probe.err();
  }
}

}  // namespace
}  // namespace vl::httpd
