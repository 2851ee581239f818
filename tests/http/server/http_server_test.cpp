// The listener, the connection loop and the router over real sockets.

#include <array>
#include <atomic>
#include <istream>
#include <streambuf>
#include <chrono>
#include <mutex>
#include <thread>

#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "http/http_test_client.hpp"
#include "http/server/http_fixture.hpp"
#include "http/server/http_server.hpp"
#include "http/server/raw_connection.hpp"
#include "http/server/router.hpp"
#include "support/support.hpp"

namespace vl::httpd {
namespace {

using namespace std::chrono_literals;
using test::TestClient;

// Each handler's body names the branch that ran, so a test can tell the routes apart by the body
// alone. The fallback echoes the decoded path, which also shows that unmatched paths reach it with
// slashes and letter case unchanged.
Router testRouter() {
  Router r;
  r.handle("/api/a", [](const Request&, Response& w) { w.body = "a"; });
  // The trailing true limits the route to POST. GET, PUT and HEAD on it are answered 405 by the
  // router and do not fall through to the fallback.
  r.handle("/api/post", [](const Request& q, Response& w) { w.body = "post:" + q.body; }, true);
  r.setFallback([](const Request& q, Response& w) { w.body = "fallback:" + q.path; });
  return r;
}

TEST(Router, ExactPathsRouteAndEverythingElseFallsThrough) {
  Router router = testRouter();
  // The lambda holds router by reference. Declaring router first matters: locals are destroyed in
  // reverse order, so the server is gone before the router it calls.
  Running s([&](const Request& q, Response& w) { router.dispatch(q, w); });
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/api/a", 200, "a"},
      {"POST", "/api/a", 200, "a"},
      {"GET", "/api/a?x=1&y=2", 200, "a"},
      {"GET", "/api/%61", 200, "a"},  // routed on the decoded path
      {"GET", "/api/a/", 200, "fallback:/api/a/"},
      {"GET", "/api/a/b", 200, "fallback:/api/a/b"},
      {"GET", "/api", 200, "fallback:/api"},
      {"GET", "/API/A", 200, "fallback:/API/A"},
      {"GET", "/api/post", 405, "Method not allowed\n"},
      {"PUT", "/api/post", 405, "Method not allowed\n"},
      {"HEAD", "/api/post", 405, ""},
      {"POST", "/api/post?q", 200, "post:x"},
  };
  TestClient c(s.port());
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target);
    // Only POST cases carry a body. The "/api/post?q" row therefore expects "post:x", which shows
    // both that the query plays no part in matching and that the body reached the handler.
    std::string body = std::string(tc.method) == "POST" ? "x" : "";
    auto r = c.request(tc.method, tc.target, {}, body);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->body, tc.body);
  }
}

TEST(Router, ErrorFormIsPlainTextWithoutSniffing) {
  Router router = testRouter();
  Running s([&](const Request& q, Response& w) { router.dispatch(q, w); });
  // A GET on the POST-only route is used because the router itself produces that error. The
  // expected length of 19 is the 18 characters of "Method not allowed" plus the line feed.
  auto r = test::httpRequest(s.port(), "GET", "/api/post");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r->header("Content-Length"), "19");
  EXPECT_EQ(r->body, "Method not allowed\n");
  EXPECT_FALSE(r->header("Date").empty());
}

TEST(Router, WriteJSONAddsLineFeedAndTypeAndRefusesUnencodable) {
  Router router;
  router.handle("/ok", [](const Request&, Response& w) {
    json::Value v;
    v["b"] = "<&>";
    v["a"] = 1.5;
    writeJSON(w, v);
  });
  router.handle("/nan", [](const Request&, Response& w) {
    json::Value v;
    // JSON has no form for NaN, so encoding this value fails and writeJSON takes its error path.
    v["x"] = std::numeric_limits<double>::quiet_NaN();
    writeJSON(w, v);
  });
  Running s([&](const Request& q, Response& w) { router.dispatch(q, w); });
  TestClient c(s.port());
  auto ok = c.request("GET", "/ok");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->header("Content-Type"), "application/json");
  EXPECT_EQ(ok->body, "{\"a\":1.5,\"b\":\"\\u003c\\u0026\\u003e\"}\n");
  // An encoding failure must not pass for an empty success.
  test::LogCapture cap;
  // The capture starts after the successful request, so the one expected log line can only belong
  // to this failing one.
  auto bad = c.request("GET", "/nan");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 500);
  EXPECT_EQ(cap.countContaining("[Server] Failed to encode response"), 1);
}

TEST(HttpServer, HandlersSeeTheRequestAsSent) {
  std::mutex mu;
  std::vector<Request> seen;
  Running s([&](const Request& q, Response& w) {
    // Handlers run outside the test's thread, so the vector is guarded here and again where the
    // test reads it.
    std::lock_guard lock(mu);
    Request copy = q;
    // The copy outlives the handler call, while raw belongs to the request being served. Clearing
    // it keeps a pointer that may dangle out of the vector.
    copy.raw = nullptr;
    seen.push_back(std::move(copy));
    w.body = "ok";
  });
  TestClient c(s.port());
  ASSERT_TRUE(c.request("POST", "/a%20b/c?x=%20y", {{"X-Thing", "v1"}}, "{\"k\":1}"));
  // A chunked body has no declared length; the body still arrives whole.
  auto chunked = c.raw(
      "POST /chunk HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  ASSERT_TRUE(chunked);
  ASSERT_TRUE(c.request("GET", "/plain"));

  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/a%20b/c?x=%20y");
  // The path is decoded but rawPath and rawQuery keep their escapes, so a handler that needs the
  // query's values has to decode them itself.
  EXPECT_EQ(seen[0].path, "/a b/c");
  EXPECT_EQ(seen[0].rawPath, "/a%20b/c");
  EXPECT_EQ(seen[0].rawQuery, "x=%20y");
  // The header was sent as "X-Thing"; finding it under "x-thing" shows that lookup ignores case.
  EXPECT_EQ(seen[0].headers.get("x-thing"), "v1");
  EXPECT_EQ(seen[0].host, "127.0.0.1:" + std::to_string(s.port()));
  EXPECT_EQ(seen[0].body, "{\"k\":1}");
  // The body {"k":1} is 7 bytes. A request that declares no length gives nullopt, not zero, so
  // handlers can tell "none declared" from "declared empty".
  EXPECT_EQ(seen[0].contentLength, std::optional<std::uint64_t>(7));
  EXPECT_EQ(seen[1].body, "abcde");
  EXPECT_EQ(seen[1].contentLength, std::nullopt);
  EXPECT_EQ(seen[2].contentLength, std::nullopt);
  // All three came over one kept-alive connection.
  EXPECT_EQ(seen[0].remoteAddress, seen[2].remoteAddress);
}

// Covers three cases: an explicit close, HTTP/1.0 whose default is to close, and HTTP/1.0 that
// asks to stay open. Each block uses its own client because the first two end their connection.
TEST(HttpServer, ConnectionEndsWhenTheClientAsks) {
  Running s([](const Request&, Response& w) { w.body = "x"; });
  {
    TestClient c(s.port());
    auto r = c.raw("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->keepAlive);
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    TestClient c(s.port());
    auto r = c.raw("GET / HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "x");
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    TestClient c(s.port());
    auto r = c.raw("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    ASSERT_TRUE(r);
    // An HTTP/1.0 client assumes the connection will close, so the server has to say otherwise in
    // the response. The request that follows then uses it again, this time without asking to keep
    // it.
    EXPECT_EQ(r->header("Connection"), "keep-alive");
    auto again = c.raw("GET / HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "x");
  }
}

TEST(HttpServer, ExpectContinueGetsAnInterimAnswer) {
  Running s([](const Request& q, Response& w) { w.body = "got:" + q.body; });
  TestClient c(s.port());
  // Only the header goes out, declaring 5 bytes that are held back. A server that waited for the
  // body before answering would leave both sides waiting on each other; the 100 has to come first,
  // and the final response follows once "hello" arrives.
  ASSERT_TRUE(c.sendOnly(
      "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = c.readResponse();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.sendOnly("hello"));
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "got:hello");
}

// Each bad request must be refused before the handler runs, with a plain text error and a closed
// connection. The limits are set low so small inputs cross them: a 4096-byte header value against
// 2048 gives 431, and a 101-byte body against 100 gives 413.
TEST(HttpServer, MalformedRequestsAndLimits) {
  HttpServerOptions o;
  o.maxHeaderBytes = 2048;
  o.maxBodyBytes = 100;
  // The handler increments this from a server thread while the test's thread reads it, hence the
  // atomic.
  std::atomic<int> calls{0};
  Running s([&](const Request&, Response& w) {
    ++calls;
    w.body = "x";
  },
            o);
  struct Case {
    std::string bytes;
    int status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"GET relative HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n", 431},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'b'), 413},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.bytes.substr(0, 40));
    // A new client for each case is needed, since the server closes the connection after an error.
    TestClient c(s.port());
    auto r = c.raw(tc.bytes);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(c.closedByPeer());
  }
  EXPECT_EQ(calls.load(), 0);
  // Right at the body limit is fine.
  auto ok = test::httpRequest(s.port(), "POST", "/", {}, std::string(100, 'c'));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST(HttpServer, AbsoluteFormTargetsRouteByTheirPath) {
  std::mutex mu;
  std::string path, query;
  Running s([&](const Request& q, Response& w) {
    std::lock_guard lock(mu);
    path = q.path;
    query = q.rawQuery;
    w.body = "x";
  });
  TestClient c(s.port());
  // The authority in the target disagrees with both the Host header and the port in use. Neither
  // matters for routing: just "/p/q" and "z=1" are taken from the target.
  ASSERT_TRUE(c.raw("GET http://127.0.0.1:1/p/q?z=1 HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::lock_guard lock(mu);
  EXPECT_EQ(path, "/p/q");
  EXPECT_EQ(query, "z=1");
}

// Two kinds of idle connection are open at shutdown: one that has finished a request and one that
// has sent nothing. Neither has work in progress, so both must be closed well before the limit of
// 10 seconds.
TEST(HttpServer, ShutdownClosesIdleConnectionsAndEndsServe) {
  Running s([](const Request&, Response& w) { w.body = "x"; });
  TestClient idle(s.port());
  ASSERT_TRUE(idle.request("GET", "/"));
  TestClient neverSent(s.port());
  ASSERT_TRUE(neverSent.sendOnly(""));  // connected, nothing sent yet

  auto r = s.shutdown(10s);
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_TRUE(s.served);
  EXPECT_TRUE(idle.closedByPeer());
  EXPECT_TRUE(neverSent.closedByPeer());
  // The listener is gone.
  EXPECT_FALSE(test::httpRequest(s.port(), "GET", "/"));
}

TEST(HttpServer, ShutdownWaitsForRequestsInProgress) {
  // The handler refers to these signals, so they are declared before the server and outlive it.
  Signal entered, release;
  Running s([&](const Request&, Response& w) {
    entered.fire();
    release.wait();
    w.body = "finished";
  });
  TestClient c(s.port());
  ASSERT_TRUE(c.sendOnly("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Shutdown must not start until the request is inside the handler; otherwise the connection
  // could still count as idle and be closed.
  ASSERT_TRUE(entered.waitFor(10s));

  Signal shutdownDone;
  Result<void> shutdownResult;
  // Shutdown blocks until the request ends, so it runs on its own thread while the test stays free
  // to release the handler.
  std::thread stopper([&] {
    shutdownResult = s.srv.Shutdown(30s);
    shutdownDone.fire();
  });
  // A wait that is expected to time out. It catches a shutdown that returns early, at the cost of
  // 100 ms on every passing run.
  EXPECT_FALSE(shutdownDone.waitFor(100ms)) << "shutdown did not wait for the request";

  release.fire();
  auto r = c.readResponse();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "finished");
  // A response finished during shutdown must tell the client that the connection will not be
  // reused.
  EXPECT_FALSE(r->keepAlive);
  ASSERT_TRUE(shutdownDone.waitFor(10s));
  // The join comes before shutdownResult is read, because the other thread writes it without a
  // lock.
  stopper.join();
  EXPECT_TRUE(shutdownResult);
  // Shutdown was called on srv directly here, so the test joins the serving thread itself.
  s.thread.join();
}

TEST(HttpServer, ShutdownGivesUpAfterItsLimitAndCutsTheConnection) {
  Signal entered, release;
  Running s([&](const Request&, Response& w) {
    entered.fire();
    // The wait is bounded so that an assertion failing before release fires cannot hang the
    // handler forever.
    release.waitFor(30s);
    w.body = "late";
  });
  TestClient c(s.port());
  ASSERT_TRUE(c.sendOnly("GET /stuck HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(entered.waitFor(10s));

  // The handler is still blocked when the 50 ms run out, so shutdown reports deadline_exceeded.
  // Serve must end all the same, and the client gets no response.
  auto r = s.shutdown(50ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorCode::deadline_exceeded));
  EXPECT_TRUE(s.served);
  EXPECT_FALSE(c.readResponse());  // abandoned
  // Fired last so the handler can return; it still uses both signals until then.
  release.fire();
}

// Once a handler takes the socket, the connection is its own affair. The handler stays blocked
// throughout the shutdown, so a server that still counted it would run into the 10-second limit.
TEST(HttpServer, TakenOverConnectionsAreNotWaitedFor) {
  Signal taken, release;
  Running s([&](const Request& q, Response&) {
    RawConnection* raw = takeOver(q);
    // Inside a lambda a failed ASSERT leaves only the lambda, not the test; the client's checks
    // below would then fail as well.
    ASSERT_NE(raw, nullptr);
    // Moving the socket into a local ties its life to the handler: it closes when the handler
    // returns, which is what the last check relies on.
    boost::asio::ip::tcp::socket sock = std::move(raw->socket);
    // The handler now writes the whole response itself, status line included. The declared length
    // of 5 matches "mine!".
    std::string_view hello = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nmine!";
    boost::system::error_code ec;
    boost::asio::write(sock, boost::asio::buffer(hello.data(), hello.size()), ec);
    taken.fire();
    release.waitFor(30s);
  });
  TestClient c(s.port());
  auto r = c.request("GET", "/ws");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "mine!");
  ASSERT_TRUE(taken.waitFor(10s));

  auto shut = s.shutdown(10s);
  EXPECT_TRUE(shut) << "shutdown waited for a taken-over connection";
  release.fire();  // the handler ends and closes its socket
  EXPECT_TRUE(c.closedByPeer());
}

// A body whose reads wait until released, as a file on a stalled disk does.
class StalledBody : public std::streambuf {
 public:
  // The signals are held by reference and must outlive the body. left_ starts at the full size and
  // counts down to the end of the stream.
  StalledBody(Signal& entered, Signal& release, std::size_t size)
      : entered_(entered), release_(release), left_(size) {}

 protected:
  // Called when the buffered block is used up. It reports that a read has begun, waits for
  // release, then offers up to 4096 bytes. A body of 100 KiB takes 25 blocks while the test fires
  // release once, so the signal has to stay set for the later waits.
  int_type underflow() override {
    if (left_ == 0) return traits_type::eof();
    entered_.fire();
    release_.wait();
    const std::size_t n = std::min(left_, block_.size());
    left_ -= n;
    // Makes n bytes readable. The return value is the first of them, which underflow must report
    // without consuming it.
    setg(block_.data(), block_.data(), block_.data() + n);
    return traits_type::to_int_type(block_[0]);
  }
  // Claims success without moving anything. That is enough here because the body is served from
  // its start and every byte is the same.
  pos_type seekpos(pos_type p, std::ios_base::openmode) override { return p; }

 private:
  Signal& entered_;
  Signal& release_;
  std::size_t left_;
  std::array<char, 4096> block_ = [] {
    std::array<char, 4096> b;
    b.fill('x');
    return b;
  }();
};

TEST(HttpServer, AStalledFileHoldsUpItsOwnResponseOnly) {
  Signal entered, release;
  const std::size_t size = 100 * 1024;
  HttpServerOptions o;
  // With a single I/O thread, a file read done on that thread would block all other connections,
  // so the test would notice.
  o.ioThreads = 1;  // the one thread every connection shares
  Running s(
      [&](const Request& q, Response& w) {
        if (q.path != "/file") {
          w.body = "quick";
          return;
        }
        // An istream does not own its buffer. The deleter captures the shared pointer, so the
        // buffer lives until the stream has been deleted.
        auto body = std::make_shared<StalledBody>(entered, release, size);
        w.parts.push_back(BodyPart{{},
                                   std::shared_ptr<std::istream>(
                                       new std::istream(body.get()),
                                       [body](std::istream* in) { delete in; }),
                                   0, size});
      },
      o);
  TestClient stalled(s.port());
  ASSERT_TRUE(stalled.sendOnly("GET /file HTTP/1.1\r\nHost: h\r\n\r\n"));
  // The file read must be stalled already when the second client connects, or the test would prove
  // nothing.
  ASSERT_TRUE(entered.waitFor(10s));

  TestClient other(s.port());
  ASSERT_TRUE(other.sendOnly("GET /api HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Checked before release fires, so the quick answer has to arrive during the stall. It is an
  // EXPECT so that a failure still goes on to release the blocked read.
  EXPECT_TRUE(other.readable(10s)) << "the stalled file held up another connection";
  release.fire();
  auto quick = other.readResponse();
  ASSERT_TRUE(quick) << quick.error().message();
  EXPECT_EQ(quick->body, "quick");

  auto file = stalled.readResponse();
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->body, std::string(size, 'x'));
}

TEST(HttpServer, ListenErrors) {
  HttpServer first([](const Request&, Response&) {});
  // Port 0 lets the system pick a free port. The first server keeps it for the whole test, so the
  // second is sure to find it taken.
  ASSERT_TRUE(first.Listen({{"127.0.0.1"}}, 0));

  HttpServer second([](const Request&, Response&) {});
  auto inUse = second.Listen({{"127.0.0.1"}}, first.port());
  ASSERT_FALSE(inUse);
  EXPECT_NE(inUse.error().message().find("bind"), std::string::npos) << inUse.error().message();

  // An optional address the machine lacks is skipped; a required one fails.
  HttpServer third([](const Request&, Response&) {});
  EXPECT_TRUE(third.Listen({{"127.0.0.1"}, {"192.0.2.1", true}}, 0));
  HttpServer fourth([](const Request&, Response&) {});
  EXPECT_FALSE(fourth.Listen({{"192.0.2.1"}}, 0));
  HttpServer fifth([](const Request&, Response&) {});
  EXPECT_FALSE(fifth.Listen({{"not-an-address"}}, 0));
}

// Shutdown is lasting, even when nothing has been served. A later Serve returns success at once,
// and a later Listen is refused.
TEST(HttpServer, ShutdownBeforeServeOrListen) {
  HttpServer a([](const Request&, Response&) {});
  ASSERT_TRUE(a.Listen({{"127.0.0.1"}}, 0));
  // Saved before Shutdown so that the check below can try the port the listener used to hold.
  auto port = a.port();
  EXPECT_TRUE(a.Shutdown(10s));
  EXPECT_TRUE(a.Serve());  // returns at once
  EXPECT_FALSE(test::httpRequest(port, "GET", "/"));

  HttpServer b([](const Request&, Response&) {});
  EXPECT_TRUE(b.Shutdown(10s));
  EXPECT_FALSE(b.Listen({{"127.0.0.1"}}, 0));
}

TEST(HttpServer, HandlerExceptionsBecome500) {
  // Declared before the server so that it is still capturing while the server runs. The client
  // sees only a 500; the exception's text goes to the log, once.
  test::LogCapture cap;
  Running s([](const Request&, Response&) { throw std::runtime_error("boom"); });
  auto r = test::httpRequest(s.port(), "GET", "/x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(cap.countContaining("boom"), 1);
}

}  // namespace
}  // namespace vl::httpd
