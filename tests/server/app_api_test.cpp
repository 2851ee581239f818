// The application API over the real server, with stand-in service programs
// first on PATH; and the real launcher killed while its services run.

#ifndef _WIN32
#include <signal.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/http_test_client.hpp"
#include "server/server_fixture.hpp"
#include "server/ws_test_client.hpp"
#ifdef _WIN32
#include <windows.h>

#include "platform/platform.hpp"
#include "sys/text.hpp"
#else
#include "support/fake_services.hpp"
#include "support/launcher_process.hpp"
#endif

namespace vl::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

constexpr const char* kLaunched =
    R"({"api":"http://localhost:8001","backend":"http://localhost:3001","status":"launched","url":"http://localhost:3000"})"
    "\n";
// A launch that a stop (or the shutdown) cut short.
constexpr const char* kCutShort =
    R"({"api":"http://localhost:8001","backend":"http://localhost:3001","status":"stopped","url":"http://localhost:3000"})"
    "\n";

// The readiness answer's keys, each with a known state.
std::string stateKeysOf(std::uint16_t port) {
  auto r = test::httpRequest(port, "GET", "/api/app/states");
  if (!r) return "(no answer: " + r.error().message() + ")";
  auto v = nlohmann::json::parse(r->body, nullptr, false);
  std::string keys;
  for (const auto& [k, state] : v.items()) {
    // Whether a service is still "starting" or already "ready" depends on timing, so a known state
    // adds only its key and the result stays stable. An unknown one shows up: a state "paused"
    // would give acestep-api="paused" and fail the comparison.
    const bool known = state == "starting" || state == "ready" || state == "stopped" || state == "failed";
    keys += k + (known ? " " : "=" + state.dump() + " ");
  }
  // An empty object leaves just the status and a space, hence the "200 " the tests expect when
  // there are no services.
  return std::to_string(r->status) + " " + keys;
}

// Puts status and body into one string, and a transport error into readable text, so that one
// EXPECT_EQ covers them and a failure prints the cause.
std::string answer(std::uint16_t port, const char* method, const char* target) {
  auto r = test::httpRequest(port, method, target);
  if (!r) return "(no answer: " + r.error().message() + ")";
  return std::to_string(r->status) + " " + r->body;
}

#ifndef _WIN32
using test::FakeCall;
using test::processAlive;

class AppApi : public test::ServerFixture, public ::testing::Test {
 protected:
  // These are the directories the services are started in. Without its directory a service fails
  // at chdir, which one test below brings about on purpose.
  AppApi() {
    for (auto d : {"engine", "app/backend", "app/frontend"}) fs::create_directories(dir / d);
  }
  // Stops the server while fakes and logs still exist; both are destroyed before the base class
  // destructor runs.
  ~AppApi() override { stop(); }

  // The two pauses add up to the 500 ms that the launch test measures. The restart delay of an
  // hour keeps a service that ended from starting again during a test, so call counts stay exact.
  Options options() const {
    Options o;
    o.launchBackendPause = 300ms;
    o.launchFrontendPause = 200ms;
    o.process.restartDelays = {1h};
    return o;
  }

  Result<test::TestResponse> request(const char* method, const char* target) {
    return test::httpRequest(port, method, target);
  }
  // /api/app/status as it is: the running flags and nothing else.
  std::string flags() { return body("GET", "/api/app/status"); }
  // /api/app/states: the keys of the same services, each with a readiness.
  std::string stateKeys() { return stateKeysOf(port); }
  std::string body(const char* method, const char* target) { return answer(port, method, target); }
  FakeCall waitCall(const std::string& program, const std::string& firstArg) {
    std::vector<FakeCall> c;
    eventually([&] { return !(c = fakes.callsOf(program, firstArg)).empty(); });
    return c.empty() ? FakeCall{} : c.front();
  }

  // The initializer uses dir from the base class, which is constructed before this member.
  test::FakeServices fakes{dir / "fake"};
  test::LogCapture logs;
};

TEST_F(AppApi, LaunchStartsTheServicesInOrderStatusAndStopFollow) {
  ASSERT_TRUE(start(options()));
  EXPECT_EQ(flags(), "200 {}\n");
  EXPECT_EQ(stateKeys(), "200 ");

  const auto t0 = Clock::now();
  auto r = request("POST", "/api/app/launch");
  const auto took = Clock::now() - t0;
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.get("Content-Type"), "application/json");
  EXPECT_EQ(r->body, kLaunched);
  EXPECT_GE(took, 500ms);  // both pauses

  const FakeCall api = waitCall("uv", "run");
  const FakeCall backend = waitCall("npx", "tsx");
  const FakeCall frontend = waitCall("npx", "vite");
  // Resolves symlinks in the temporary path, so that the comparison is between real directories.
  EXPECT_EQ(api.cwd, fs::canonical(dir / "engine").string());
  EXPECT_EQ(api.args, "run acestep-api --port=8001");
  EXPECT_EQ(backend.cwd, fs::canonical(dir / "app/backend").string());
  EXPECT_EQ(backend.port, "3001");
  EXPECT_EQ(frontend.cwd, fs::canonical(dir / "app/frontend").string());
  EXPECT_EQ(frontend.args, "vite --port 3000 --host 0.0.0.0");
  // In this order (the scripts' own clocks are too late for the pauses).
  EXPECT_LT(api.startNs, backend.startNs);
  EXPECT_LT(backend.startNs, frontend.startNs);
  EXPECT_EQ(flags(),
            "200 {\"acestep-api\":true,\"ui-backend\":true,\"ui-frontend\":true}\n");
  EXPECT_EQ(stateKeys(), "200 acestep-api ui-backend ui-frontend ");

  // A second launch starts nothing and says why, service by service.
  EXPECT_EQ(body("POST", "/api/app/launch"), std::string("200 ") + kLaunched);
  EXPECT_EQ(logs.count("Failed to start ACE-Step API: acestep-api already running"), 1);
  EXPECT_EQ(logs.count("Failed to start UI backend: ui-backend already running"), 1);
  EXPECT_EQ(logs.count("Failed to start UI frontend: ui-frontend already running"), 1);
  // Still three records after two launches: the refused starts never ran a program.
  EXPECT_EQ(fakes.calls().size(), 3u);

  EXPECT_EQ(body("POST", "/api/app/stop"), "200 {\"status\":\"stopped\"}\n");
  EXPECT_EQ(flags(), "200 {}\n");
  EXPECT_EQ(stateKeys(), "200 ");
  for (const auto& c : {api, backend, frontend})
    EXPECT_TRUE(eventually([&] { return !processAlive(c.pid); })) << c.args;
  EXPECT_EQ(body("POST", "/api/app/stop"), "200 {\"status\":\"stopped\"}\n");  // nothing running
}

TEST_F(AppApi, LaunchAndStopAcceptOnlyPost) {
  ASSERT_TRUE(start(options()));
  for (const char* target : {"/api/app/launch", "/api/app/stop"}) {
    auto r = request("GET", target);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 405) << target;
    EXPECT_EQ(r->body, "Method not allowed\n") << target;
  }
  std::this_thread::sleep_for(700ms);  // longer than a launch's pauses
  // A launch set off by the GET would have left its calls by now, since its pauses come to 500 ms.
  EXPECT_TRUE(fakes.calls().empty());
  EXPECT_EQ(flags(), "200 {}\n");
}

TEST_F(AppApi, FailedStartsAreLoggedAndTheAnswerIsStillLaunched) {
  // Two starts fail in different ways, one at the PATH lookup and one at chdir. The backend
  // between them stays intact, to show that a failed first service does not end the launch.
  // Removing the frontend directory works because it is empty.
  fs::remove(fakes.bin() / "uv");
  fs::remove(dir / "app/frontend");
  ASSERT_TRUE(start(options()));
  EXPECT_EQ(body("POST", "/api/app/launch"), std::string("200 ") + kLaunched);
  // The prefix appears twice because the log line puts its own in front of an error that already
  // carries one. The logs route below returns the error alone, with a single prefix.
  EXPECT_EQ(logs.count("Failed to start ACE-Step API: failed to start ACE-Step API: "
                       "exec: \"uv\": executable file not found in $PATH"),
            1);
  EXPECT_EQ(logs.count("Failed to start UI frontend: failed to start UI frontend: chdir " +
                       (dir / "app/frontend").string() + ": No such file or directory"),
            1);
  EXPECT_EQ(logs.countContaining("Failed to start UI backend"), 0);
  // A service that never started has no key at all, rather than a false flag.
  EXPECT_EQ(flags(), "200 {\"ui-backend\":true}\n");

  // The page's log view of each says why, as the launcher's word.
  for (const auto& [service, line] :
       {std::pair<std::string, std::string>{"acestep-api",
                                            "failed to start ACE-Step API: exec: \"uv\": executable file not found in $PATH"},
        {"ui-frontend", "failed to start UI frontend: chdir " + (dir / "app/frontend").string() +
                            ": No such file or directory"}}) {
    // Drops the "200 " that answer puts before the body, leaving only the JSON to parse.
    auto v = nlohmann::json::parse(body("GET", ("/api/app/logs?service=" + service).c_str()).substr(4), nullptr, false);
    ASSERT_EQ(v["lines"].size(), 1u) << service << " " << v.dump();
    EXPECT_EQ(v["lines"][0]["stream"], "launcher") << service;
    EXPECT_EQ(v["lines"][0]["line"], line) << service;
  }
}

TEST_F(AppApi, AcestepPathNamesTheServiceDirectory) {
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  // With an embedded interpreter in the configured directory, the service is started through
  // python.exe and the script instead of uv, as the calls checked below show.
  fakes.addEmbeddedPython(elsewhere);
  cfg.ACESTEPPath = elsewhere.string();
  ASSERT_TRUE(start(options()));
  EXPECT_EQ(body("POST", "/api/app/launch"), std::string("200 ") + kLaunched);
  const FakeCall api = waitCall("python.exe", "acestep/api_server.py");
  EXPECT_EQ(api.cwd, fs::canonical(elsewhere).string());
  EXPECT_EQ(api.args, "acestep/api_server.py --port=8001");
  EXPECT_TRUE(fakes.callsOf("uv", "run").empty());
}

// A stop during a launch ends it: what it started is gone when the stop
// answers, and nothing is started after it.
TEST_F(AppApi, AStopDuringALaunchEndsIt) {
  Options o = options();
  o.launchBackendPause = 1h;  // the launch is in its pause before the backend
  ASSERT_TRUE(start(o));
  std::string launched;
  // The request would block for the hour's pause, so it gets its own thread. That thread writes
  // launched, which may be read only after the join.
  std::thread launch([&] { launched = body("POST", "/api/app/launch"); });
  // Seeing this call means the first service is up and the launch has reached its long pause, so
  // the stop below really lands in the middle.
  const FakeCall api = waitCall("uv", "run");
  ASSERT_TRUE(processAlive(api.pid));

  EXPECT_EQ(body("POST", "/api/app/stop"), "200 {\"status\":\"stopped\"}\n");
  // Checked once, without polling, because the stop may answer only when the process is gone.
  EXPECT_FALSE(processAlive(api.pid));
  launch.join();
  EXPECT_EQ(launched, std::string("200 ") + kCutShort);
  EXPECT_EQ(flags(), "200 {}\n");
  // Only the uv call was recorded: the backend and the frontend were never started.
  EXPECT_EQ(fakes.calls().size(), 1u);
  EXPECT_EQ(logs.countContaining("Failed to start"), 0);

  // The next launch is not affected.
  std::thread again([&] { launched = body("POST", "/api/app/launch"); });
  // The first launch's record is still there, so waitCall would return at once with the old call.
  // Only a count of 2 proves that the new launch has started its service.
  EXPECT_TRUE(eventually([&] { return fakes.callsOf("uv", "run").size() == 2; }));
  EXPECT_EQ(body("POST", "/api/app/stop"), "200 {\"status\":\"stopped\"}\n");
  again.join();
  EXPECT_EQ(fakes.calls().size(), 2u);
}

// A service killed from outside (the out-of-memory killer's SIGKILL) has
// failed: the page hears "failed", reads how it ended, and it restarts.
TEST_F(AppApi, AServiceKilledFromOutsideHasFailed) {
  Options o = options();
  // Short here, so that the restart comes within the wait for a second uv call.
  o.process.restartDelays = {50ms};
  ASSERT_TRUE(start(o));
  // Connects before the launch, so that the messages about the service's states reach this client.
  auto ws = test::WsTestClient::connect(port);
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  EXPECT_EQ(body("POST", "/api/app/launch"), std::string("200 ") + kLaunched);
  const FakeCall api = waitCall("uv", "run");
  ::kill(static_cast<pid_t>(api.pid), SIGKILL);

  // Searches the messages received so far for the exact text, so "service" and "state" must stand
  // next to each other in this order.
  EXPECT_TRUE((*ws)->waitFor([](const std::vector<std::string>& all) {
    return std::any_of(all.begin(), all.end(), [](const std::string& m) {
      return m.find(R"("service":"acestep-api","state":"failed")") != std::string::npos;
    });
  }));
  EXPECT_TRUE(eventually([&] { return fakes.callsOf("uv", "run").size() == 2; }));
  EXPECT_NE(body("GET", "/api/app/logs?service=acestep-api")
                .find(R"("line":"exited with error: signal: killed","stream":"launcher")"),
            std::string::npos);
}

TEST_F(AppApi, ShutdownStopsTheServicesAndEndsALaunchInItsPause) {
  Options o = options();
  o.launchBackendPause = 1h;  // the launch is stuck before the backend
  ASSERT_TRUE(start(o));
  // The thread also checks that the cut-short launch still gets its answer while the server is
  // shutting down.
  std::thread launch([&] { EXPECT_EQ(body("POST", "/api/app/launch"), std::string("200 ") + kCutShort); });
  const FakeCall api = waitCall("uv", "run");
  ASSERT_TRUE(processAlive(api.pid));

  // Must come before the join: the launch would otherwise sit in its pause for an hour.
  stop();  // Stop, then the listener's end
  launch.join();
  EXPECT_TRUE(eventually([&] { return !processAlive(api.pid); }));
  // Nothing was started behind the shutdown.
  EXPECT_TRUE(fakes.callsOf("npx", "tsx").empty());
  EXPECT_TRUE(fakes.callsOf("npx", "vite").empty());
}

TEST(AppLauncherKilled, ItsServicesEndWithIt) {
  test::TempDir root;
  test::TempDir logs;
  test::FakeServices fakes(root / "fake");
  for (auto d : {"engine", "app/backend", "app/frontend"}) fs::create_directories(root / d);
  // The launcher runs from a copy in the temporary root, next to the settings and manifest written
  // there.
  fs::copy_file(VL_LAUNCHER_EXE, root / "velloran-launcher");
  const int port = test::freePort();
  test::writeFile(root / "config" / "settings.json", fmt::format(R"({{"port": {}}})", port));
  test::writeFile(root / "manifest.json", test::kSmallManifest);

  // A process of its own is needed because SIGKILL on an in-process server would end the test
  // program too. BROWSER points at a program that does nothing, so that no real browser is opened.
  test::LauncherProcess launcher(root / "velloran-launcher", {}, logs.path(), {"BROWSER=/bin/true"});
  ASSERT_TRUE(launcher.running());
  // The launcher's own pauses (3 s and 2 s) come before the answer.
  ASSERT_TRUE(eventually([&] {
    // Requests fail until the new process listens, so the post is repeated until one is answered
    // with 200.
    auto r = test::httpRequest(static_cast<std::uint16_t>(port), "POST", "/api/app/launch");
    return r && r->status == 200;
  })) << launcher.err();
  std::vector<FakeCall> calls;
  eventually([&] { return (calls = fakes.calls()).size() >= 3; });
  ASSERT_EQ(calls.size(), 3u) << launcher.err();
  // Shows that the services were running before the kill, so their end afterwards can be put down
  // to it.
  for (const auto& c : calls) ASSERT_TRUE(processAlive(c.pid)) << c.args;

  // SIGKILL cannot be caught, so no shutdown code of the launcher runs. The services must end
  // through something arranged before this moment.
  launcher.kill(SIGKILL);
  for (const auto& c : calls) {
    EXPECT_TRUE(eventually([&] { return !processAlive(c.pid); })) << c.args;
    // Ends a service that outlived the check, so that a failed test leaves no process behind.
    if (processAlive(c.pid)) ::kill(static_cast<pid_t>(c.pid), SIGKILL);
  }
}

#else

// The Windows build's stand-in (vl-fake-service.exe) as every service: the
// embedded interpreter, and npx behind npx.cmd first on PATH.
class AppApiOnWindows : public test::ServerFixture, public ::testing::Test {
 protected:
  // Done here and not in a constructor because fatal ASSERT macros cannot be used in constructors.
  // The environment is changed before the server launches anything, since child processes take
  // theirs over when they are created.
  void SetUp() override {
    auto self = platform::executablePath();
    ASSERT_TRUE(self) << self.error().message();
    const fs::path fake = self->parent_path() / "vl-fake-service.exe";
    const fs::path node = dir / "node";
    for (auto d : {"engine/python_embeded", "app/backend", "app/frontend", "node", "records"})
      fs::create_directories(dir / d);
    fs::copy_file(fake, dir / "engine/python_embeded/python.exe");
    fs::copy_file(fake, node / "fake-service.exe");
    // %~dp0 is the script's own directory, so the program beside it is found whatever the working
    // directory, and %* passes the arguments on. "--as npx" tells the shared executable which
    // program to play.
    test::writeFile(node / "npx.cmd", "@\"%~dp0fake-service.exe\" --as npx %*\r\n");
    oldPath = sys::environmentVariable("PATH").value_or("");
    // The node directory goes in front of the old PATH, so that an installed npx is not picked
    // instead.
    SetEnvironmentVariableW(L"PATH", sys::toWide(sys::fromPath(node) + ";" + oldPath).c_str());
    SetEnvironmentVariableW(L"VL_FAKE_DIR", (dir / "records").wstring().c_str());
  }
  void TearDown() override {
    // The server stops before the environment is restored, so it cannot start a service with the
    // real PATH.
    stop();
    SetEnvironmentVariableW(L"PATH", sys::toWide(oldPath).c_str());
    SetEnvironmentVariableW(L"VL_FAKE_DIR", nullptr);
  }
  // How the stand-in behaves for a program and its first argument.
  void mode(const std::string& program, const std::string& firstArg, const std::string& m) {
    // For npx and vite the file is named mode.npx.vite. It has to be written before the launch
    // that it is meant to affect.
    test::writeFile(dir / "records" / ("mode." + program + "." + firstArg), m);
  }

  std::string oldPath;
};

TEST_F(AppApiOnWindows, StatusAnswersTheRunningFlagsOnly) {
  mode("npx", "vite", "exit1");
  Options o;
  o.launchBackendPause = 1ms;
  o.launchFrontendPause = 1ms;
  // Keeps the ended frontend from being restarted, so its flag stays false for the checks below.
  o.process.restartDelays = {1h};
  ASSERT_TRUE(start(o));
  EXPECT_EQ(answer(port, "GET", "/api/app/status"), "200 {}\n");
  EXPECT_EQ(stateKeysOf(port), "200 ");

  EXPECT_EQ(answer(port, "POST", "/api/app/launch"), std::string("200 ") + kLaunched);
  // The frontend ends at once; the others run.
  EXPECT_TRUE(eventually([&] {
    // The exit is noticed some time after the launch, hence the polling. A service that started
    // and then ended keeps its key with false.
    return answer(port, "GET", "/api/app/status") ==
           "200 {\"acestep-api\":true,\"ui-backend\":true,\"ui-frontend\":false}\n";
  })) << answer(port, "GET", "/api/app/status");
  // The ended frontend is still listed among the states; the keys go away only with the stop
  // below.
  EXPECT_EQ(stateKeysOf(port), "200 acestep-api ui-backend ui-frontend ");

  EXPECT_EQ(answer(port, "POST", "/api/app/stop"), "200 {\"status\":\"stopped\"}\n");
  EXPECT_EQ(answer(port, "GET", "/api/app/status"), "200 {}\n");
  EXPECT_EQ(stateKeysOf(port), "200 ");
}

#endif

}  // namespace
}  // namespace vl::server
