// The test server is a fixture of many suites; these pin down the
// misbehaviours they rely on.

#include "support/test_http_server.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "http/client/http_client.hpp"
#include "support/support.hpp"

namespace vl::test {
namespace {

using namespace std::chrono_literals;

// Outcome of one fetch. A failed send leaves status at 0 with `error` set, while a failure during
// the body keeps the status and Content-Range already received.
struct Got {
  int status = 0;
  std::optional<std::string> contentRange;
  std::string body;
  std::string error;
};

Got fetch(const std::string& url, std::string range = "", std::string method = "GET") {
  httpc::Request req{.method = method, .url = url};
  if (!range.empty()) req.headers.emplace_back("Range", range);
  auto resp = httpc::Client().send(Context::background(), req);
  if (!resp) return {.error = resp.error().message()};
  Got g{.status = (*resp)->status(), .contentRange = (*resp)->header("Content-Range")};
  auto all = (*resp)->readAll();
  if (all) g.body = *all; else g.error = all.error().message();
  return g;
}

TEST(TestHttpServer, RangesAndTheirMisbehaviours) {
  TestHttpServer srv;
  const std::string body = patternBody(1000);
  srv.addBody("/f", body);
  srv.addBody("/whole", body, {.ignoreRange = true});
  srv.addBody("/shifted", body, {.wrongRangeStart = 100});
  // Combines both kinds of slowness with small blocks: the 500 bytes asked for below go out in
  // five writes, each followed by the pause and the rate check.
  srv.addBody("/slow", body, {.blockDelay = 1ms, .bytesPerSecond = 100000, .blockSize = 100});
  struct Case {
    std::string path, range;
    int status;
    std::optional<std::string> contentRange;
    std::string body;
  };
  // The "/shifted" rows check that the length survives the move: ten bytes stay ten, while the 990
  // bytes of "10-" are capped to the 900 left after offset 100.
  const Case cases[] = {
      {"/f", "", 200, std::nullopt, body},
      {"/f", "bytes=990-", 206, "bytes 990-999/1000", body.substr(990)},
      {"/f", "bytes=10-19", 206, "bytes 10-19/1000", body.substr(10, 10)},
      {"/f", "bytes=900-5000", 206, "bytes 900-999/1000", body.substr(900)},
      {"/f", "bytes=-10", 206, "bytes 990-999/1000", body.substr(990)},
      {"/f", "bytes=1000-", 416, "bytes */1000", "requested range not satisfiable\n"},
      {"/f", "items=1-2", 200, std::nullopt, body},
      {"/whole", "bytes=10-", 200, std::nullopt, body},
      {"/shifted", "bytes=10-", 206, "bytes 100-999/1000", body.substr(100)},
      {"/shifted", "bytes=10-19", 206, "bytes 100-109/1000", body.substr(100, 10)},
      {"/slow", "bytes=500-", 206, "bytes 500-999/1000", body.substr(500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.range);
    Got g = fetch(srv.url(c.path), c.range);
    EXPECT_EQ(g.error, "");
    EXPECT_EQ(g.status, c.status);
    EXPECT_EQ(g.contentRange, c.contentRange);
    EXPECT_TRUE(g.body == c.body);
  }
  // One request for each of the seven "/f" rows, the rejected range included.
  EXPECT_EQ(srv.requestCount("/f"), 7);
  // The second "/shifted" row; asking for "range" in lower case also checks the case-blind header
  // lookup.
  EXPECT_EQ(srv.requests("/shifted").at(1).header("range"), "bytes=10-19");
}

TEST(TestHttpServer, FilesAndDirectories) {
  TempDir dir;
  // Larger than the default 65536-byte block, so the file is streamed in several reads. From
  // offset 70000, the remaining 230000 bytes take four.
  const std::string content = patternBody(300000, 7);
  writeFile(dir / "pub/a.bin", content);
  TestHttpServer srv;
  srv.addFile("/named", dir / "pub/a.bin");
  srv.serveDirectory(dir / "pub");

  Got named = fetch(srv.url("/named"), "bytes=70000-");
  EXPECT_EQ(named.status, 206);
  EXPECT_TRUE(named.body == content.substr(70000));
  // No route has this path, so it falls through to the directory, with the query dropped first.
  Got listed = fetch(srv.url("/a.bin?v=2"));
  EXPECT_EQ(listed.status, 200);
  EXPECT_TRUE(listed.body == content);
  Got head = fetch(srv.url("/a.bin"), "", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // The bare root has no file name to look up under the directory, so it is not found.
  EXPECT_EQ(fetch(srv.url("/")).status, 404);
}

// The destructor must not wait for a test to release a hang or a stall.
TEST(TestHttpServer, DestructorEndsHangingAndStalledConnections) {
  auto srv = std::make_unique<TestHttpServer>();
  srv->addBody("/hang", "x", {.hangBeforeHeaders = true});
  // Headers and ten bytes go out before the stall, so the client can return a response whose body
  // is still pending.
  srv->addBody("/stall", patternBody(100000), {.stallAfter = 10});
  auto stalled = httpc::Client().send(Context::background(), {.url = srv->url("/stall")});
  ASSERT_TRUE(stalled) << stalled.error().message();
  Result<std::unique_ptr<httpc::Response>> hung;
  // Needs its own thread, since no headers come back until the server goes away.
  std::thread t([&] { hung = httpc::Client().send(Context::background(), {.url = srv->url("/hang")}); });
  while (srv->requestCount("/hang") == 0) std::this_thread::sleep_for(1ms);
  // The hanging request has been recorded, so its connection is counted, and the stalled one is
  // still held by the server.
  EXPECT_EQ(srv->openConnections(), 2);
  // Neither release signal is ever fired, so this returns only if the destructor itself ends both
  // waits.
  srv.reset();
  t.join();
  EXPECT_FALSE(hung);
  auto body = (*stalled)->readAll();
  // The headers announced 100000 bytes and the connection closed early, which must surface as an
  // error and not as a short body.
  EXPECT_FALSE(body);
}

}  // namespace
}  // namespace vl::test
