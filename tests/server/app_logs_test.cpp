// The services' output for the page: the rate bound of the channel's
// "app_log" messages, and GET /api/app/logs over the real server with a
// real service script.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <windows.h>
#endif

#include "http/http_test_client.hpp"
#include "platform/platform.hpp"
#include "server/app_logs.hpp"
#include "server/server_fixture.hpp"
#include "server/ws_test_client.hpp"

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

// Held-back lines are told once the service is silent, or when it ends.
TEST(LogRateLimiter, TheHeldBackCountAfterAQuietSpell) {
  LogRateLimiter lim({.burst = 1, .linesPerSecond = 0.001, .droppedQuiet = 1s});
  const auto t0 = Clock::time_point{} + 1h;
  std::uint64_t dropped = 0;
  EXPECT_FALSE(lim.startWatch("a"));  // nothing held back yet
  EXPECT_TRUE(lim.admit("a", t0, dropped));
  EXPECT_FALSE(lim.admit("a", t0, dropped));
  EXPECT_TRUE(lim.startWatch("a"));
  EXPECT_FALSE(lim.startWatch("a"));  // one watch at a time
  EXPECT_FALSE(lim.admit("a", t0 + 400ms, dropped));
  // Lines still come: the quiet spell counts from the last one.
  EXPECT_EQ(lim.flushAfterQuiet("a", t0 + 900ms, dropped), std::optional<Clock::duration>(500ms));
  EXPECT_EQ(dropped, 0u);
  EXPECT_EQ(lim.flushAfterQuiet("a", t0 + 1400ms, dropped), std::nullopt);
  EXPECT_EQ(dropped, 2u);
  EXPECT_EQ(lim.takeDropped("a"), 0u);
  // At the service's end, whatever is held back at once.
  EXPECT_FALSE(lim.admit("a", t0 + 2s, dropped));
  EXPECT_EQ(lim.takeDropped("a"), 1u);
  EXPECT_EQ(lim.takeDropped("a"), 0u);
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
#ifdef _WIN32
  // The Windows build's stand-in, told by a file in VL_FAKE_DIR to exit 1.
  auto self = platform::executablePath();
  ASSERT_TRUE(self) << self.error().message();
  fs::copy_file(self->parent_path() / "vl-fake-service.exe", exe);
  fs::create_directories(dir / "records");
  test::writeFile(dir / "records" / "mode.python.acestep_api_server.py", "exit1");
  SetEnvironmentVariableW(L"VL_FAKE_DIR", (dir / "records").wstring().c_str());
  const std::set<std::string> said{"stdout hello from python acestep/api_server.py",
                                   "stderr warning from python",
                                   "launcher exited with error: exit status 1"};
#else
  std::ofstream(exe) << "#!/bin/sh\necho 'loading model'\necho 'no GPU found' >&2\nexit 1\n";
  fs::permissions(exe, fs::perms::owner_all);
  // The launcher's own word on how it ended comes last.
  const std::set<std::string> said{"stdout loading model", "stderr no GPU found",
                                   "launcher exited with error: exit status 1"};
#endif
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
    return status == 200 && v["lines"].size() == 3;
  }, 30s)) << v.dump();
  std::set<std::string> lines;
  for (const auto& l : v["lines"]) {
    lines.insert(l["stream"].get<std::string>() + " " + l["line"].get<std::string>());
    EXPECT_TRUE(std::regex_match(l["time"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << l;
  }
  EXPECT_EQ(lines, said);
  ASSERT_TRUE(test::eventually([&] {
    return get("/api/app/states") == std::make_pair(200, std::string(R"({"acestep-api":"failed"})") + "\n");
  }, 30s));
  EXPECT_EQ(get("/api/app/status"), std::make_pair(200, std::string(R"({"acestep-api":false})") + "\n"));
#ifdef _WIN32
  SetEnvironmentVariableW(L"VL_FAKE_DIR", nullptr);
#endif
}

// Shell scripts as the service.
#ifndef _WIN32

// A burst (model loading), then the traceback: the rate bound holds lines
// back, and the page learns that it has to read them, whether the service
// then exits or hangs; the ring has every last line.
struct BurstCase {
  const char* end;  // after the traceback
  std::chrono::milliseconds quiet;
};

void PrintTo(const BurstCase& c, std::ostream* os) { *os << c.end; }

class BurstThenTraceback : public AppLogs, public ::testing::WithParamInterface<BurstCase> {};

TEST_P(BurstThenTraceback, TheLinesBeforeAServiceDiesAreNeverLost) {
  const fs::path exe = dir / "engine" / "python_embeded" / "python.exe";
  fs::create_directories(exe.parent_path());
  {
    const BurstCase& c = GetParam();
    std::ofstream(exe) << "#!/bin/sh\n"
                          "i=0; while [ $i -lt 300 ]; do echo \"loading $i\"; i=$((i+1)); done\n"
                          "echo 'Traceback (most recent call last):' >&2\n"
                          "echo '  File \"api_server.py\", line 7' >&2\n"
                          "echo 'RuntimeError: CUDA out of memory' >&2\n"
                       << c.end << "\n";
    fs::permissions(exe, fs::perms::owner_all);
    Options o;
    o.launchBackendPause = 1ms;
    o.launchFrontendPause = 1ms;
    o.process.restartDelays = {1h};
    o.appLogRate = {.burst = 20, .linesPerSecond = 1, .droppedQuiet = c.quiet};
    ASSERT_TRUE(start(o));
    auto ws = test::WsTestClient::connect(port);
    ASSERT_TRUE(ws.has_value()) << ws.error().message();
    ASSERT_EQ(test::httpRequest(port, "POST", "/api/app/launch")->status, 200);

    // Every line either went out or was counted, the count in a message
    // of its own at least once (before "failed" when the service ends).
    auto told = [](const std::vector<std::string>& all) {
      std::uint64_t n = 0;
      bool countMessage = false;
      for (const auto& m : all) {
        auto v = nlohmann::json::parse(m, nullptr, false);
        // The other services only say why they could not start.
        if (v.value("type", "") == "app_log" && v.value("service", "") == "acestep-api")
          n += 1 + v.value("dropped", std::uint64_t{0});
        if (v.value("type", "") == "app_log_dropped" && v.value("service", "") == "acestep-api") {
          n += v.value("dropped", std::uint64_t{0});
          countMessage = true;
        }
      }
      return countMessage ? n : 0;
    };
    // An end adds the launcher's line on how the service ended.
    const std::uint64_t lines = c.quiet == 1h ? 304 : 303;
    EXPECT_TRUE((*ws)->waitFor([&](const auto& all) { return told(all) == lines; }))
        << told((*ws)->messages()) << " " << fmt::format("{}", (*ws)->ofType("app_log_dropped"));
    if (c.quiet == 1h) {
      ASSERT_TRUE((*ws)->waitForCount("app_status", 2));  // starting, failed
      const auto all = (*ws)->messages();
      auto at = [&](const std::string& needle) {
        return std::find_if(all.begin(), all.end(),
                            [&](const std::string& m) { return m.find(needle) != std::string::npos; }) -
               all.begin();
      };
      EXPECT_LT(at("app_log_dropped"), at("\"state\":\"failed\""));
    }

    nlohmann::json v;
    ASSERT_TRUE(test::eventually([&] {
      auto [status, body] = get("/api/app/logs?service=acestep-api");
      v = nlohmann::json::parse(body, nullptr, false);
      return status == 200 && v["lines"].size() == lines;
    })) << v.dump();
    EXPECT_EQ(v["lines"][299]["line"], "loading 299");
    EXPECT_EQ(v["lines"][300]["line"], "Traceback (most recent call last):");
    EXPECT_EQ(v["lines"][302]["line"], "RuntimeError: CUDA out of memory");
    EXPECT_EQ(v["lines"][302]["stream"], "stderr");
  }
}

INSTANTIATE_TEST_SUITE_P(AppLogs, BurstThenTraceback,
                         ::testing::Values(BurstCase{"exit 1", 1h}, BurstCase{"exec sleep 1000", 50ms}),
                         [](const auto& info) { return info.param.quiet == 1h ? "Exits" : "Hangs"; });
#endif

}  // namespace
}  // namespace vl::server
