// The download API over real sockets, with resources served by a test
// HTTP server and the real download manager underneath.

#include <chrono>
#include <string>
#include <thread>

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
using test::ResourceSpec;
using test::WsTestClient;

// Runs the download endpoints of a live server over HTTP and checks the exact answer text, the
// recorded status, the files on disk and how often the file server was asked. A test that needs
// resources adds their bodies to the file server first, then writes a manifest naming those URLs
// and bodies, and only then calls start(). Two tests also listen on a WebSocket, opened before the
// first request so that they see the messages of the whole run. Where a test must act in
// mid-transfer, a Behavior holds the file server back.
constexpr std::string_view kCompletedBody =
    "{\"message\":\"Resource downloaded successfully\",\"status\":\"completed\",\"sync\":true}\n";
constexpr std::string_view kBackgroundBody =
    "{\"check_url\":\"/api/status\",\"message\":\"Resource download started in "
    "background\",\"status\":\"started\",\"sync\":false}\n";

// Whole messages are compared, so a change in key order or spacing counts as a missing message.
bool hasMessage(const std::vector<std::string>& msgs, const std::string& m) {
  return std::find(msgs.begin(), msgs.end(), m) != msgs.end();
}

// Doubled braces are fmt's escape for single ones: ("model", "completed") gives
// {"resource_id":"model","status":"completed","type":"status_change"}. Unlike the HTTP answers,
// the text has no newline at its end.
std::string statusMessage(const std::string& id, const std::string& status) {
  return fmt::format(R"({{"resource_id":"{}","status":"{}","type":"status_change"}})", id,
                     status);
}

TEST(OnDemand, SyncDownloadEndToEnd) {
  ApiFixture f;
  // 256 KiB in blocks of 4096 bytes makes 64 blocks; at 2 ms each the transfer lasts about 128 ms,
  // long enough for progress to be seen.
  const std::string body = patternBody(256 * 1024);
  // Small, paced blocks so that progress is reported along the way.
  f.files.addBody("/model.bin", body, Behavior{.blockDelay = 2ms, .blockSize = 4096});
  f.manifest({{.key = "model", .urls = {f.files.url("/model.bin")}, .body = body}});
  ASSERT_TRUE(f.start());
  auto ws = WsTestClient::connect(f.port);
  ASSERT_TRUE(ws) << ws.error().message();

  auto r = f.post("/api/download/on-demand", R"({"resource_id":"model","sync":true})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->header("Content-Type"), "application/json");
  EXPECT_EQ(r->body, kCompletedBody);
  // No polling here: the sync answer is sent after the file is in place.
  EXPECT_EQ(test::readFile(f.fileOf("model")), body);

  // Messages and the HTTP answer travel on different connections, so the last status may arrive
  // after the answer. The snapshot below is taken only once it is there.
  ASSERT_TRUE((*ws)->waitFor([](const auto& m) {
    return hasMessage(m, statusMessage("model", "completed"));
  })) << fmt::format("{}", fmt::join((*ws)->messages(), "\n"));
  auto msgs = (*ws)->messages();
  EXPECT_TRUE(hasMessage(msgs, statusMessage("model", "downloading")));
  int progress = 0;
  for (const auto& m : msgs) {
    EXPECT_FALSE(m.ends_with("\n"));
    auto j = nlohmann::json::parse(m);
    // Status changes arrive on the same socket and have other keys, so they are passed over.
    if (j["type"] != "progress") continue;
    ++progress;
    // Keys in ascending byte order, values from the progress event.
    std::vector<std::string> keys;
    // nlohmann::json iterates an object sorted by key, so this list proves which keys are present.
    // The order in the message itself is checked on the raw text below, for its first two keys.
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(fmt::format("{}", fmt::join(keys, ",")),
              "current_chunk,downloaded_bytes,progress_percent,resource_id,speed_bps,status,"
              "total_bytes,total_chunks,type");
    EXPECT_TRUE(m.starts_with(R"({"current_chunk":0,"downloaded_bytes":)")) << m;
    EXPECT_EQ(j["resource_id"], "model");
    EXPECT_EQ(j["status"], "downloading");
    EXPECT_EQ(j["total_bytes"], body.size());
    EXPECT_GT(j["downloaded_bytes"].get<std::int64_t>(), 0);
  }
  // Without this the loop would also pass when no progress message came at all.
  EXPECT_GT(progress, 0);

  // Installed now: the ready answer repeats "sync", and nothing is fetched.
  for (bool sync : {true, false}) {
    auto again = f.post("/api/download/on-demand",
                        fmt::format(R"({{"resource_id":"model","sync":{}}})", sync));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
    EXPECT_EQ(again->body,
              fmt::format("{{\"message\":\"Resource already available\",\"status\":\"ready\","
                          "\"sync\":{}}}\n",
                          sync));
  }
  // Counts over the whole test: the one fetch is the first download, so neither repeated request
  // reached the file server.
  EXPECT_EQ(f.files.requestCount("/model.bin"), 1);
}

TEST(OnDemand, BackgroundDownloadAnswersAtOnce) {
  ApiFixture f;
  const std::string body = patternBody(10000);
  // The file server sends nothing, not even headers, until release fires, so an answer that waited
  // for the transfer could not arrive before that.
  Behavior hold{.hangBeforeHeaders = true};
  f.files.addBody("/bg.bin", body, hold);
  f.manifest({{.key = "bg", .urls = {f.files.url("/bg.bin")}, .body = body}});
  ASSERT_TRUE(f.start());

  // Answered while the transfer is still held back by the file server.
  auto r = f.post("/api/download/on-demand", R"({"resource_id":"bg","priority":"low"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, kBackgroundBody);
  hold.release.fire();
  // The answer says only that the download started, so its end has to be polled for.
  EXPECT_TRUE(eventually([&] { return f.statusOf("bg") == "completed"; }));
  EXPECT_EQ(test::readFile(f.fileOf("bg")), body);
}

TEST(OnDemand, MirrorFallback) {
  ApiFixture f;
  const std::string body = patternBody(5000);
  f.files.addBody("/broken.bin", body, Behavior{.status = 503});
  f.files.addBody("/good.bin", body);
  // The order of the URLs matters: with the good one first, the broken one would not be tried and
  // the fallback not tested. Both serve the same body, so the request counts, not the file, tell
  // which were used.
  f.manifest({{.key = "m",
               .urls = {f.files.url("/broken.bin"), f.files.url("/good.bin")},
               .body = body}});
  ASSERT_TRUE(f.start());
  auto r = f.post("/api/download/on-demand", R"({"resource_id":"m","sync":true})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, kCompletedBody);
  EXPECT_EQ(f.files.requestCount("/broken.bin"), 3);  // every attempt of the first mirror
  EXPECT_EQ(f.files.requestCount("/good.bin"), 1);
  EXPECT_EQ(test::readFile(f.fileOf("m")), body);
}

TEST(OnDemand, RequestErrors) {
  ApiFixture f;
  const std::string body = patternBody(100);
  f.files.addBody("/x.bin", body);
  f.manifest({{.key = "x", .urls = {f.files.url("/x.bin")}, .body = body}});
  ASSERT_TRUE(f.start());

  // The expected text comes from the decoder itself, so the test demands that its message is
  // passed on unchanged without fixing the wording. Should the text parse after all, "(parsed)"
  // makes the comparison fail.
  auto decoderMessage = [](std::string_view text) {
    auto v = json::parseFirst(text);
    return v ? std::string("(parsed)") : v.error().message();
  };
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string message;
  };
  // Undecodable bodies answer 400, ids that match nothing 404. An object without "resource_id"
  // decodes well and leaves the id empty, so {} belongs to the second group.
  const Case cases[] = {
      {"no body", "", 400, "EOF"},
      {"not json", "{oops", 400, decoderMessage("{oops")},
      {"wrong type", R"({"resource_id":5})", 400,
       [] {
         // One field of the same name and type is enough to get the decoder's message for a number
         // where a string is wanted.
         struct R {
           std::string ResourceID;
           static constexpr auto jsonFields() {
             return std::tuple{json::field("resource_id", &R::ResourceID)};
           }
         } r;
         return json::decodeFirst(R"({"resource_id":5})", r).error().message();
       }()},
      {"unknown id, sync", R"({"resource_id":"nope","sync":true})", 404, "Resource not found"},
      {"unknown id, background", R"({"resource_id":"nope"})", 404, "Resource not found"},
      {"empty id", R"({})", 404, "Resource not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = f.post("/api/download/on-demand", c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.message + "\n");
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_EQ(f.files.requestCount("/x.bin"), 0);
}

// A failed download is a 500 to the client whatever the file server said; its 404 appears only in
// the text. The record already says "failed" when the answer arrives.
TEST(OnDemand, FailedSyncRunAnswersTheRecordedError) {
  ApiFixture f;
  const std::string body = patternBody(100);
  f.files.addBody("/gone.bin", body, Behavior{.status = 404});
  f.manifest({{.key = "gone", .urls = {f.files.url("/gone.bin")}, .body = body}});
  ASSERT_TRUE(f.start());
  auto r = f.post("/api/download/on-demand", R"({"resource_id":"gone","sync":true})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "Download failed: HTTP 404\n");
  EXPECT_EQ(f.statusOf("gone"), "failed");
}

// HF_TOKEN reaches the hub named by HF_ENDPOINT, and no answer, message or
// record repeats it.
TEST(OnDemand, HubTokenGoesToTheHubAndNoAnswerCarriesIt) {
  const std::string token = "hf_ApiSecret42";
  ApiFixture f;
  // Set before start(), so that the test's file server plays the hub.
  f.cfg.HuggingFaceEndpoint = f.files.origin();
  f.cfg.HuggingFaceToken = token;
  const std::string body = patternBody(64 * 1024);
  f.files.addBody("/org/open/resolve/main/", body, Behavior{.blockDelay = 1ms, .blockSize = 4096});
  f.files.addBody("/org/gated/resolve/main/", body, Behavior{.status = 401});
  f.manifest({{.key = "open", .urls = {"huggingface://org/open"}, .body = body},
              {.key = "gated", .urls = {"huggingface://org/gated"}, .body = body}});
  ASSERT_TRUE(f.start());
  auto ws = WsTestClient::connect(f.port);
  ASSERT_TRUE(ws) << ws.error().message();

  auto ok = f.post("/api/download/on-demand", R"({"resource_id":"open","sync":true})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, kCompletedBody);
  auto refused = f.post("/api/download/on-demand", R"({"resource_id":"gated","sync":true})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 500);
  EXPECT_EQ(refused->body,
            "Download failed: HTTP 401: the hub refused access; the model may be gated or "
            "private (set HF_TOKEN)\n");

  // The loop below would prove nothing over an empty list.
  ASSERT_FALSE(f.files.requests().empty());
  for (const auto& r : f.files.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer " + token);
  // The failure of "gated" is the last event of the second run; waiting for it puts the messages
  // of both runs into the snapshot.
  ASSERT_TRUE((*ws)->waitFor([](const auto& m) {
    return hasMessage(m, statusMessage("gated", "failed"));
  }));
  std::vector<std::string> seen = (*ws)->messages();
  for (const char* target : {"/api/status", "/api/manifest"}) {
    auto r = f.get(target);
    ASSERT_TRUE(r);
    seen.push_back(r->body);
  }
  // The state file is searched as well, since recorded errors could carry the token to disk.
  seen.push_back(test::readFile(f.dir / "state.json"));
  for (const auto& text : seen) EXPECT_EQ(text.find(token), std::string::npos) << text;
}

TEST(OnDemand, SyncTimeouts) {
  const std::string body = patternBody(100);
  {
    SCOPED_TRACE("limit of the request");
    ApiFixture f;
    f.files.addBody("/hang.bin", body, Behavior{.hangBeforeHeaders = true});
    f.manifest({{.key = "h", .urls = {f.files.url("/hang.bin")}, .body = body}});
    auto opts = test::fastOptions();
    // The file server never lets go here, so only this limit can end the wait.
    opts.onDemandTimeout = 100ms;
    ASSERT_TRUE(f.start(opts));
    auto r = f.post("/api/download/on-demand", R"({"resource_id":"h","sync":true})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 504);
    EXPECT_EQ(r->body, "Download timeout\n");
  }
  {
    SCOPED_TRACE("server stopping");
    ApiFixture f;
    f.files.addBody("/hang.bin", body, Behavior{.hangBeforeHeaders = true});
    f.manifest({{.key = "h", .urls = {f.files.url("/hang.bin")}, .body = body}});
    ASSERT_TRUE(f.start());
    // Written by the client thread and read only after join().
    Result<test::TestResponse> r;
    std::thread client([&] {
      r = f.post("/api/download/on-demand", R"({"resource_id":"h","sync":true})");
    });
    // The stop must meet a request that is already waiting; once the file server has been asked,
    // the download is known to be under way.
    ASSERT_TRUE(eventually([&] { return f.files.requestCount("/hang.bin") > 0; }));
    f.stop();
    client.join();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 504);
    EXPECT_EQ(r->body, "Download timeout\n");
  }
}

TEST(DownloadRoutes, PostOnly) {
  ApiFixture f;
  ASSERT_TRUE(f.start());
  // No manifest is needed: the method is refused for each of the twelve pairs without any resource
  // being looked up.
  for (const char* path : {"/api/download/start", "/api/download/pause", "/api/download/resume",
                           "/api/download/on-demand"}) {
    for (const char* method : {"GET", "PUT", "DELETE"}) {
      SCOPED_TRACE(fmt::format("{} {}", method, path));
      auto r = test::httpRequest(f.port, method, path);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 405);
      EXPECT_EQ(r->body, "Method not allowed\n");
      EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(DownloadStatus, ReportsRecordedStates) {
  ApiFixture f;
  const std::string body = patternBody(1234);
  f.files.addBody("/a.bin", body);
  // "b" is never requested; it is in the manifest to show that being listed there does not make it
  // appear in the status.
  f.manifest({{.key = "a", .urls = {f.files.url("/a.bin")}, .body = body},
              {.key = "b", .urls = {f.files.url("/a.bin")}, .body = body}});
  ASSERT_TRUE(f.start());
  auto r = f.get("/api/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Type"), "application/json");
  EXPECT_EQ(r->body, "{\"resources\":{}}\n");

  ASSERT_EQ(f.post("/api/download/on-demand", R"({"resource_id":"a","sync":true})")->status, 200);
  // The query string must not keep the path from matching.
  r = f.get("/api/status?x=1");
  ASSERT_TRUE(r);
  // Only resources with a record appear; "error" only when set.
  EXPECT_EQ(r->body,
            "{\"resources\":{\"a\":{\"status\":\"completed\",\"progress_percent\":100,"
            "\"downloaded_bytes\":1234,\"total_bytes\":1234,\"speed_bps\":0}}}\n");
}

TEST(DownloadStart, StartsBlockingResourcesOrTheListed) {
  const std::string body = patternBody(3000);
  // Gives the remaining header, the blank line and the body: withBody("") is "Content-Length: 0"
  // followed by an empty line.
  auto withBody = [](std::string_view b) {
    return fmt::format("Content-Length: {}\r\n\r\n{}", b.size(), b);
  };
  struct Case {
    const char* name;
    std::string rest;  // what follows the request line and Host
    std::vector<std::string> fetched;
  };
  // The chunked body is broken JSON on purpose: had it been read, the answer would be 400. The
  // last case has text after the object, which is ignored because only the first JSON value is
  // decoded.
  const Case cases[] = {
      {"empty body", withBody(""), {"core", "engine"}},
      {"no length at all", "\r\n", {"core", "engine"}},
      // A body of unknown length is not read.
      {"chunked", "Transfer-Encoding: chunked\r\n\r\n5\r\n{oops\r\n0\r\n\r\n", {"core", "engine"}},
      {"null list", withBody(R"({"resource_ids":null})"), {"core", "engine"}},
      {"empty list", withBody(R"({"resource_ids":[]})"), {"core", "engine"}},
      {"listed", withBody(R"({"resource_ids":["extra"]} trailing)"), {"extra"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiFixture f;
    for (const char* p : {"/core.bin", "/engine.bin", "/extra.bin"}) f.files.addBody(p, body);
    // "core" and "engine" are blocking and "extra" is optional, so a start without a list fetches
    // exactly the first two, "engine" needing "core".
    f.manifest({{.key = "core", .urls = {f.files.url("/core.bin")}, .body = body,
                 .priority = "blocking"},
                {.key = "engine", .urls = {f.files.url("/engine.bin")}, .body = body,
                 .priority = "blocking", .dependsOn = {"core"}},
                {.key = "extra", .urls = {f.files.url("/extra.bin")}, .body = body,
                 .priority = "optional"}});
    ASSERT_TRUE(f.start());
    test::TestClient client(f.port);
    // Sent as raw text, so that a case can leave out the length or use chunked encoding.
    auto r = client.raw(fmt::format("POST /api/download/start HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}",
                                    f.port, c.rest));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"status\":\"started\"}\n");
    for (const auto& key : c.fetched)
      EXPECT_TRUE(eventually([&] { return f.statusOf(key) == "completed"; })) << key;
    // Checked after the wanted ones are complete; an empty status means that no record was made.
    for (const char* key : {"core", "engine", "extra"}) {
      bool wanted = std::find(c.fetched.begin(), c.fetched.end(), key) != c.fetched.end();
      if (!wanted) {
        EXPECT_EQ(f.statusOf(key), "") << key;
      }
    }
  }
}

TEST(DownloadStart, UndecodableBodyStartsNothing) {
  ApiFixture f;
  const std::string body = patternBody(100);
  f.files.addBody("/core.bin", body);
  f.manifest({{.key = "core", .urls = {f.files.url("/core.bin")}, .body = body,
               .priority = "blocking"}});
  ASSERT_TRUE(f.start());
  // The first is not JSON at all; the second is valid JSON with a string where a list is wanted.
  for (const char* bad : {"{oops", R"({"resource_ids":"core"})"}) {
    SCOPED_TRACE(bad);
    auto r = f.post("/api/download/start", bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_FALSE(r->body.empty());
    // Error texts end in a newline, so a lone newline would be an empty message.
    EXPECT_NE(r->body, "\n");
  }
  // A later valid start proves the earlier ones left nothing running.
  test::LogCapture log;
  ASSERT_EQ(f.post("/api/download/start", "")->status, 200);
  // The counts below are read only after the run has ended.
  EXPECT_TRUE(eventually([&] { return log.contains("[Server] Download completed"); }));
  EXPECT_EQ(log.count("[Server] Starting download for resources: [] (empty=all blocking)"), 1);
  EXPECT_EQ(f.files.requestCount("/core.bin"), 1);
}

TEST(DownloadPause, PauseAndResumeOverHttp) {
  ApiFixture f;
  const std::string body = patternBody(1 << 20);
  // The transfer stops after 200 KiB of 1 MiB, so it cannot finish before the pause arrives.
  Behavior stall{.stallAfter = 200 * 1024, .blockSize = 16 * 1024};
  f.files.addBody("/big.bin", body, stall);
  f.manifest({{.key = "big", .urls = {f.files.url("/big.bin")}, .body = body}});
  ASSERT_TRUE(f.start());
  ASSERT_EQ(f.post("/api/download/start", R"({"resource_ids":["big"]})")->status, 200);
  ASSERT_TRUE(eventually([&] { return f.statusOf("big") == "downloading"; }));

  // Broken JSON is ignored: the empty id pauses everything.
  auto r = f.post("/api/download/pause", "{broken");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"status\":\"paused\"}\n");
  stall.release.fire();  // the transfer now meets the pause at its next block
  ASSERT_TRUE(eventually([&] { return f.statusOf("big") == "paused"; }));

  r = f.post("/api/download/resume", R"({"resource_id":"big"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"status\":\"resumed\"}\n");
  ASSERT_TRUE(eventually([&] { return f.statusOf("big") == "completed"; }));
  EXPECT_EQ(test::readFile(f.fileOf("big")), body);
  // One request in all: the resumed transfer went on with the same response instead of asking
  // again.
  EXPECT_EQ(f.files.requestCount("/big.bin"), 1);
}

TEST(DownloadPause, AnswersWithNothingRunning) {
  ApiFixture f;
  ASSERT_TRUE(f.start());
  // No body, no id, an unknown id and JSON of the wrong shape all get the normal answer, even with
  // nothing to pause or resume.
  for (const char* b : {"", "{}", R"({"resource_id":"none"})", "[1,2]"}) {
    SCOPED_TRACE(b);
    EXPECT_EQ(f.post("/api/download/pause", b)->body, "{\"status\":\"paused\"}\n");
    EXPECT_EQ(f.post("/api/download/resume", b)->body, "{\"status\":\"resumed\"}\n");
  }
}

}  // namespace
}  // namespace vl::server
