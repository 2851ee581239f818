// The services' output for the page: the rate bound of the channel's
// "app_log" messages, and GET /api/app/logs over the real server with a
// real service script.

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/http_test_client.hpp"
#include "server/app_logs.hpp"
#include "server/server_fixture.hpp"

namespace vl::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(LogRateLimiter, ABurstThenTheRateAndTheHeldBackCount) {
  LogRateLimiter lim({.burst = 3, .linesPerSecond = 2});
  const auto t0 = Clock::time_point{} + 1h;
  std::uint64_t dropped = 99;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(lim.admit("a", t0, dropped)) << i;
  EXPECT_EQ(dropped, 0u);
  EXPECT_FALSE(lim.admit("a", t0, dropped));
  EXPECT_FALSE(lim.admit("a", t0 + 100ms, dropped));
  // Another service has a bucket of its own.
  EXPECT_TRUE(lim.admit("b", t0, dropped));
  // Half a second earns one line, which says what it stands for.
  EXPECT_TRUE(lim.admit("a", t0 + 500ms, dropped));
  EXPECT_EQ(dropped, 2u);
  EXPECT_FALSE(lim.admit("a", t0 + 500ms, dropped));
  // A long silence refills no more than the burst.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(lim.admit("a", t0 + 1h, dropped)) << i;
  EXPECT_FALSE(lim.admit("a", t0 + 1h, dropped));
}

class AppLogs : public test::ServerFixture, public ::testing::Test {
 protected:
  ~AppLogs() override { stop(); }
  std::pair<int, std::string> get(const std::string& target) {
    auto r = test::httpRequest(port, "GET", target.c_str());
    if (!r) return {0, r.error().message()};
    return {r->status, r->body};
  }
};

TEST_F(AppLogs, AnswersTheServicesLastLines) {
  // The ACE-Step API's interpreter: two lines, then an error exit.
  const fs::path exe = dir / "engine" / "python_embeded" / "python.exe";
  fs::create_directories(exe.parent_path());
  std::ofstream(exe) << "#!/bin/sh\necho 'loading model'\necho 'no GPU found' >&2\nexit 1\n";
  fs::permissions(exe, fs::perms::owner_all);
  Options o;
  o.launchBackendPause = 1ms;
  o.launchFrontendPause = 1ms;
  o.process.restartDelays = {1h};
  ASSERT_TRUE(start(o));

  EXPECT_EQ(get("/api/app/logs"), std::make_pair(400, std::string("Missing service\n")));
  EXPECT_EQ(get("/api/app/logs?service=nginx"), std::make_pair(404, std::string("Unknown service: nginx\n")));
  EXPECT_EQ(get("/api/app/logs?service=ui-frontend"),
            std::make_pair(200, std::string(R"({"lines":[],"service":"ui-frontend"})") + "\n"));

  ASSERT_EQ(test::httpRequest(port, "POST", "/api/app/launch")->status, 200);
  nlohmann::json v;
  ASSERT_TRUE(test::eventually([&] {
    auto [status, body] = get("/api/app/logs?x=1&service=acestep-api");
    v = nlohmann::json::parse(body, nullptr, false);
    return status == 200 && v["lines"].size() == 2;
  }, 30s)) << v.dump();
  std::set<std::string> lines;
  for (const auto& l : v["lines"]) {
    lines.insert(l["stream"].get<std::string>() + " " + l["line"].get<std::string>());
    EXPECT_TRUE(std::regex_match(l["time"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << l;
  }
  EXPECT_EQ(lines, (std::set<std::string>{"stdout loading model", "stderr no GPU found"}));
  ASSERT_TRUE(test::eventually([&] {
    auto [status, body] = get("/api/app/status");
    return body.find(R"("states":{"acestep-api":"failed")") != std::string::npos;
  }, 30s));
}

}  // namespace
}  // namespace vl::server
