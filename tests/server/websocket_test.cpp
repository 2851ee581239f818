// The WebSocket event channel: upgrade rules, broadcasts to several
// clients, clients that leave or stop reading, and the close on Stop.

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/api_fixture.hpp"
#include "server/ws_test_client.hpp"

namespace vl::server {
namespace {

using namespace std::chrono_literals;
using test::ApiFixture;
using test::Behavior;
using test::eventually;
using test::patternBody;
using test::WsClientOptions;
using test::WsTestClient;

std::string statusMessage(const std::string& id, const std::string& status) {
  return fmt::format(R"({{"resource_id":"{}","status":"{}","type":"status_change"}})", id,
                     status);
}

std::string onDemand(const std::string& id) {
  return fmt::format(R"({{"resource_id":"{}","sync":true}})", id);
}

TEST(WebSocketUpgrade, OriginRule) {
  ApiFixture f;
  ASSERT_TRUE(f.start());
  const std::string self = fmt::format("http://127.0.0.1:{}", f.port);
  struct Case {
    std::string origin;
    bool accepted;
  };
  const Case cases[] = {
      {"", true},  // not a browser
      {self, true},
      {fmt::format("HTTP://127.0.0.1:{}", f.port), true},
      {"http://localhost:3000", true},
      {"http://LOCALHOST:3001", true},
      {"http://evil.example", false},
      {"http://127.0.0.1:1", false},
      {"http://localhost:3000/", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    test::LogCapture log;
    if (c.accepted) {
      auto ws = WsTestClient::connect(f.port, WsClientOptions{.origin = c.origin});
      EXPECT_TRUE(ws) << ws.error().message();
      EXPECT_FALSE(log.contains("WebSocket upgrade error"));
      continue;
    }
    auto r = test::httpRequest(f.port, "GET", "/ws",
                               {{"Connection", "Upgrade"},
                                {"Upgrade", "websocket"},
                                {"Sec-WebSocket-Version", "13"},
                                {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                {"Origin", c.origin}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_TRUE(log.contains("WebSocket upgrade error: ")) << fmt::format("{}", fmt::join(log.lines(), "\n"));
  }
}

TEST(WebSocketUpgrade, NotAHandshake) {
  ApiFixture f;
  ASSERT_TRUE(f.start());
  const test::HeaderList upgrade{{"Connection", "keep-alive, Upgrade"},
                                 {"Upgrade", "websocket"},
                                 {"Sec-WebSocket-Version", "13"},
                                 {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  struct Case {
    const char* name;
    const char* method;
    test::HeaderList headers;
    int status;
  };
  const Case cases[] = {
      {"plain GET", "GET", {}, 400},
      {"POST", "POST", upgrade, 405},
      {"old version", "GET",
       {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "8"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}},
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    auto r = test::httpRequest(f.port, c.method, "/ws", c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(log.contains("WebSocket upgrade error: "));
  }
}

TEST(WebSocketBroadcast, TwoClientsReceiveTheSameMessages) {
  ApiFixture f;
  const std::string body = patternBody(128 * 1024);
  f.files.addBody("/one.bin", body, Behavior{.blockDelay = 2ms, .blockSize = 4096});
  f.files.addBody("/two.bin", body);
  f.manifest({{.key = "one", .urls = {f.files.url("/one.bin")}, .body = body},
              {.key = "two", .urls = {f.files.url("/two.bin")}, .body = body}});
  ASSERT_TRUE(f.start());
  auto a = WsTestClient::connect(f.port);
  auto b = WsTestClient::connect(f.port);
  ASSERT_TRUE(a && b);

  ASSERT_EQ(f.post("/api/download/on-demand", onDemand("one"))->status, 200);
  for (auto* c : {&*a, &*b}) {
    ASSERT_TRUE((*c)->waitForMessages(
        {statusMessage("one", "downloading"), statusMessage("one", "completed")}));
  }
  // Progress leaves the one broadcaster for everybody; a client that falls
  // behind may get fewer (only the latest of each resource is kept waiting),
  // but everybody ends on the same last one.
  EXPECT_TRUE(eventually([&] {
    const auto pa = (*a)->ofType("progress"), pb = (*b)->ofType("progress");
    return !pa.empty() && !pb.empty() && pa.back() == pb.back();
  }));

  // A client that leaves is dropped; the other still receives everything.
  (*a)->disconnect();
  ASSERT_EQ(f.post("/api/download/on-demand", onDemand("two"))->status, 200);
  EXPECT_TRUE((*b)->waitForMessages(
      {statusMessage("two", "downloading"), statusMessage("two", "completed")}));
}

TEST(WebSocketBroadcast, ClientTextIsIgnoredAndOnlyLaterEventsArrive) {
  ApiFixture f;
  const std::string body = patternBody(1000);
  f.files.addBody("/one.bin", body);
  f.files.addBody("/two.bin", body);
  f.manifest({{.key = "one", .urls = {f.files.url("/one.bin")}, .body = body},
              {.key = "two", .urls = {f.files.url("/two.bin")}, .body = body}});
  ASSERT_TRUE(f.start());
  auto early = WsTestClient::connect(f.port);
  ASSERT_TRUE(early);
  ASSERT_EQ(f.post("/api/download/on-demand", onDemand("one"))->status, 200);
  ASSERT_TRUE((*early)->waitForMessages({statusMessage("one", "completed")}));

  // Nothing is replayed to a newcomer, and what it sends goes unanswered.
  auto late = WsTestClient::connect(f.port, WsClientOptions{.read = false});
  ASSERT_TRUE(late);
  ASSERT_TRUE((*late)->send("hello"));
  ASSERT_TRUE((*late)->send(R"({"type":"progress"})"));
  (*late)->startReading();
  ASSERT_EQ(f.post("/api/download/on-demand", onDemand("two"))->status, 200);
  ASSERT_TRUE((*late)->waitForMessages({statusMessage("two", "completed")}));
  for (const auto& m : (*late)->messages())
    EXPECT_NE(m.find(R"("resource_id":"two")"), std::string::npos) << m;
}

TEST(WebSocketBroadcast, ClientThatStopsReadingIsDroppedWithoutHoldingUpOthers) {
  test::LogCapture log;
  ApiFixture f;
  // Long ids make every message large, so the stalled client's buffers
  // fill early in the transfer, which is paced to outlast the test.
  const std::string id(32 * 1024, 'k');
  const std::string body = patternBody(8 << 20);
  f.files.addBody("/big.bin", body, Behavior{.bytesPerSecond = 256 * 1024, .blockSize = 4096});
  f.manifest({{.key = id, .urls = {f.files.url("/big.bin")}, .body = body,
               .target = "files/big.bin"}});
  auto opts = test::fastOptions();
  // Long enough for a healthy reader on a loaded machine, with the
  // sanitizer build beside it.
  opts.wsWriteTimeout = 10s;
  ASSERT_TRUE(f.start(opts));

  auto stalled = WsTestClient::connect(f.port, WsClientOptions{.read = false,
                                                               .receiveBufferBytes = 4096});
  auto reader = WsTestClient::connect(f.port);
  ASSERT_TRUE(stalled && reader);
  auto r = f.post("/api/download/on-demand", fmt::format(R"({{"resource_id":"{}"}})", id));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);

#ifdef _WIN32
  // Under Wine the stalled socket shows no reset while its data is queued.
  ASSERT_TRUE(eventually([&] { return log.contains("[Server] Dropping a slow WebSocket client"); }, 60s));
#else
  ASSERT_TRUE(eventually([&] { return (*stalled)->resetByPeer(); }, 60s));
#endif
  EXPECT_TRUE(eventually([&] { return log.contains("[Server] Dropping a slow WebSocket client"); }));
  // The reader goes on receiving the progress of the same transfer.
  const std::size_t seen = (*reader)->count("progress");
  EXPECT_TRUE((*reader)->waitForCount("progress", seen + 3));
  EXPECT_FALSE((*reader)->waitEnded(0ms));
}

TEST(WebSocketBroadcast, StalledClientDoesNotDelayTheOthers) {
  ApiFixture f;
  // Messages of 16 KiB fill the stalled client's buffers after a few.
  const std::string id(16 * 1024, 'k');
  const std::string body = patternBody(16 << 20);
  Behavior slow{.bytesPerSecond = 512 * 1024, .blockSize = 4096};
  f.files.addBody("/big.bin", body, slow);
  f.manifest({{.key = id, .urls = {f.files.url("/big.bin")}, .body = body,
               .target = "files/big.bin"}});
  auto opts = test::fastOptions();
  // Far beyond the waits below: a broadcast that waited on the stalled
  // client would deliver next to nothing to the reader meanwhile.
  opts.wsWriteTimeout = 120s;
  ASSERT_TRUE(f.start(opts));

  auto stalled = WsTestClient::connect(f.port, WsClientOptions{.read = false,
                                                               .receiveBufferBytes = 4096});
  auto reader = WsTestClient::connect(f.port);
  ASSERT_TRUE(stalled && reader);
  auto r = f.post("/api/download/on-demand", fmt::format(R"({{"resource_id":"{}"}})", id));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  // While the body is slow, the reader gets progress after progress long
  // before the stalled client's write could time out; a broadcast that
  // waited on the stalled client would deliver next to nothing meanwhile.
  EXPECT_TRUE(eventually([&] { return (*reader)->count("progress") >= 20u; }, 60s))
      << (*reader)->count("progress") << " progress messages";
  slow.fullSpeed.fire();
  EXPECT_TRUE((*reader)->waitForMessages({statusMessage(id, "completed")}, 60s));
}

TEST(WebSocketBroadcast, StalledClientKeepsOnlyTheLatestProgressOfEachResource) {
  ApiFixture f;
  // Far more progress than the stalled client's buffers and queue limit
  // hold: a queue that kept every message would overflow and drop it. The
  // id makes each message large, and the body stays slow until the reader
  // has seen enough of them, however few progress reports the machine
  // manages per second; then the rest comes at full speed.
  const std::string id(60 * 1024, 'k');  // the request's body limit is 64 KiB
  const std::string body = patternBody(32 << 20);
  Behavior slow{.bytesPerSecond = 1 << 20, .blockSize = 4096};
  f.files.addBody("/big.bin", body, slow);
  f.manifest({{.key = id, .urls = {f.files.url("/big.bin")}, .body = body,
               .target = "files/big.bin"}});
  auto opts = test::fastOptions();
  opts.wsWriteTimeout = 120s;
  opts.wsMaxQueuedBytes = 256 * 1024;
  ASSERT_TRUE(f.start(opts));

  auto stalled = WsTestClient::connect(f.port, WsClientOptions{.read = false,
                                                               .receiveBufferBytes = 4096});
  auto reader = WsTestClient::connect(f.port);
  ASSERT_TRUE(stalled && reader);
  auto r = f.post("/api/download/on-demand", fmt::format(R"({{"resource_id":"{}"}})", id));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  const auto enough = [&] { return (*reader)->ofType("progress").size() * id.size() >= (6u << 20); };
  ASSERT_TRUE(eventually(enough, 120s)) << (*reader)->ofType("progress").size() << " progress messages";
  slow.fullSpeed.fire();
  ASSERT_TRUE((*reader)->waitForMessages({statusMessage(id, "completed")}, 60s));
  const auto sent = (*reader)->ofType("progress");

  // Status messages all kept; progress only the latest, after them.
  (*stalled)->startReading();
  ASSERT_TRUE((*stalled)->waitForMessages(
      {statusMessage(id, "downloading"), statusMessage(id, "completed")}));
  EXPECT_FALSE((*stalled)->resetByPeer());
  const auto got = (*stalled)->ofType("progress");
  EXPECT_LT(got.size(), sent.size() / 2);
  ASSERT_FALSE(got.empty());
  // The last progress may leave the broadcaster after "completed": both
  // end on it once it has reached the reader too.
  EXPECT_TRUE(eventually([&] {
    const auto a = (*stalled)->ofType("progress"), b = (*reader)->ofType("progress");
    return !a.empty() && a.back() == b.back();
  }));
}

TEST(WebSocketLiveness, SilentClientIsPingedAndDropped) {
  ApiFixture f;
  const std::string body = patternBody(1000);
  f.files.addBody("/one.bin", body);
  f.manifest({{.key = "one", .urls = {f.files.url("/one.bin")}, .body = body}});
  auto opts = test::fastOptions();
  opts.wsPingInterval = 1s;
  ASSERT_TRUE(f.start(opts));
  // The silent client reads nothing, so it answers no ping; the reader
  // answers every one.
  auto silent = WsTestClient::connect(f.port, WsClientOptions{.read = false});
  auto reader = WsTestClient::connect(f.port);
  ASSERT_TRUE(silent && reader);

  ASSERT_TRUE(eventually([&] { return (*silent)->closedByServer(); }));
  EXPECT_FALSE((*reader)->waitEnded(3s));
  ASSERT_EQ(f.post("/api/download/on-demand", onDemand("one"))->status, 200);
  EXPECT_TRUE((*reader)->waitForMessages({statusMessage("one", "completed")}));
}

TEST(WebSocketLiveness, MessagesBeyond64KiBEndTheConnection) {
  ApiFixture f;
  ASSERT_TRUE(f.start());
  auto fits = WsTestClient::connect(f.port, WsClientOptions{.read = false});
  auto tooBig = WsTestClient::connect(f.port, WsClientOptions{.read = false});
  ASSERT_TRUE(fits && tooBig);
  ASSERT_TRUE((*fits)->send(std::string(64 * 1024, 'a')));
  (void)(*tooBig)->send(std::string(64 * 1024 + 1, 'a'));  // may be cut off midway
  (*fits)->startReading();
  (*tooBig)->startReading();
  EXPECT_TRUE((*tooBig)->waitEnded());
  EXPECT_FALSE((*fits)->waitEnded(1s));
}

TEST(WebSocketBroadcast, StopClosesEveryClientWithoutCloseFrame) {
  ApiFixture f;
  ASSERT_TRUE(f.start());
  auto a = WsTestClient::connect(f.port);
  auto b = WsTestClient::connect(f.port, WsClientOptions{.origin = "http://localhost:3000"});
  ASSERT_TRUE(a && b);
  f.stop();
  for (auto* c : {&*a, &*b}) {
    EXPECT_TRUE((*c)->waitEnded());
    EXPECT_FALSE((*c)->endedWithCloseFrame());
  }
  // Upgrades after the stop find no server.
  EXPECT_FALSE(WsTestClient::connect(f.port));
}

}  // namespace
}  // namespace vl::server
