// What one API request may cost: body sizes, long id lists, and runs the
// server has no room for.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/api_fixture.hpp"

namespace vl::server {
namespace {

using namespace std::chrono_literals;
using test::ApiFixture;
using test::Behavior;
using test::eventually;
using test::patternBody;

// Each test starts a server of its own through ApiFixture and judges it by its status codes, exact
// response bodies or captured log lines. The manifest and options are set before start, and
// download runs go on after the request that began them has been answered. That is why a test
// waits with eventually for a log line or a resource status before it asserts on a run's outcome.
constexpr std::size_t kApiBody = 64 * 1024;

TEST(ApiLimits, BodiesBeyond64KiBAreRefusedUnread) {
  ApiFixture f;
  ASSERT_TRUE(f.start());
  for (const char* route : {"/api/download/start", "/api/download/pause",
                            "/api/download/resume", "/api/download/on-demand"}) {
    SCOPED_TRACE(route);
    // Only the header goes out: the answer must not wait for the body.
    test::TestClient c(f.port);
    // Content-Length is 65537, one byte over the limit, and not one body byte follows. A server
    // that read the body before deciding would stay silent until the 10 s wait below ran out.
    ASSERT_TRUE(c.sendOnly(fmt::format(
        "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n\r\n", route, f.port,
        kApiBody + 1)));
    ASSERT_TRUE(c.readable(10s));
    auto r = c.readResponse();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 413);
  }
  // Right at the limit is an ordinary request.
  std::string body = R"({"resource_ids":[]})";
  // JSON allows trailing spaces, so the padded body is exactly 65536 bytes and still parses as an
  // empty id list.
  body.resize(kApiBody, ' ');
  auto r = f.post("/api/download/start", body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"status\":\"started\"}\n");
}

TEST(ApiLimits, StartRunsEachIdOnceAndLogsOnlyTheFirst20) {
  ApiFixture f;
  ASSERT_TRUE(f.start());
  test::LogCapture log;
  std::vector<std::string> ids;
  // Two rounds of u00 to u24 give 50 entries but 25 different ids. The "+5 more" expected below is
  // 25 - 20; with the duplicates kept it would be "+30 more".
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 25; ++i) ids.push_back(fmt::format("u{:02}", i));
  auto r = f.post("/api/download/start", nlohmann::json{{"resource_ids", ids}}.dump());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  // The log lines are counted exactly below, so the run has to be over first.
  ASSERT_TRUE(eventually([&] { return log.contains("[Server] Download completed"); }));

  std::string first20;
  for (int i = 0; i < 20; ++i) first20 += fmt::format("u{:02} ", i);
  EXPECT_EQ(log.count(fmt::format(
                "[Server] Starting download for resources: [{}+5 more] (empty=all blocking)",
                first20)),
            1)
      << fmt::format("{}", fmt::join(log.lines(), "\n"));
  EXPECT_EQ(log.count(fmt::format("[DownloadManager] Download order: [{}+5 more]", first20)), 1);
  // Unknown ids still fail where they always did, once each.
  for (int i = 0; i < 25; ++i) {
    const auto id = fmt::format("u{:02}", i);
    EXPECT_EQ(log.count(fmt::format("[DownloadManager] Download failed: {} - resource not found: {}",
                                    id, id)),
              1);
  }
}

TEST(ApiLimits, NoRoomForAnotherRunAnswersServerBusy) {
  ApiFixture f;
  const std::string body = patternBody(64 * 1024);
  // The file is held back until release is fired further down, so the run keeps its place while
  // the cases are tried.
  Behavior stall{.stallAfter = 1024, .blockSize = 1024};
  f.files.addBody("/slow.bin", body, stall);
  f.manifest({{.key = "slow", .urls = {f.files.url("/slow.bin")}, .body = body}});
  auto opts = test::fastOptions();
  opts.maxDownloadRuns = 1;
  ASSERT_TRUE(f.start(opts));

  auto first = f.post("/api/download/on-demand", R"({"resource_id":"slow"})");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  struct Case {
    const char* route;
    const char* body;
  };
  // The on-demand cases name the resource already being downloaded: asking for it again, with or
  // without sync, still needs a run of its own.
  const Case cases[] = {
      {"/api/download/start", ""},
      {"/api/download/on-demand", R"({"resource_id":"slow"})"},
      {"/api/download/on-demand", R"({"resource_id":"slow","sync":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.body);
    auto r = f.post(c.route, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, "Server busy\n");
  }

  // Once the run has ended there is room again.
  stall.release.fire();
  ASSERT_TRUE(eventually([&] { return f.statusOf("slow") == "completed"; }));
  // A completed resource does not promise that its run has already given up its place, so the post
  // is repeated until it gets a 200.
  EXPECT_TRUE(eventually([&] {
    auto r = f.post("/api/download/start", "");
    return r && r->status == 200;
  }));
}

}  // namespace
}  // namespace vl::server
