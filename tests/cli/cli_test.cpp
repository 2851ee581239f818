// The launcher executable run as a real child process.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_services.hpp"
#include "support/launcher_process.hpp"
#include "support/support.hpp"
#include "support/test_http_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vl::test::readFile;
using vl::test::eventually;
using vl::test::freePort;
using vl::test::LauncherProcess;
using vl::test::TempDir;
using vl::test::writeFile;

// Standard output without the network monitor's lines, which come whenever
// the machine's network is first seen.
std::string console(const LauncherProcess& l) {
  // Cuts the captured text into lines and copies those that lack the network prefix. A last line
  // without a line feed runs to the end of the text, so half-written output is kept too:
  // "a\n[Network] up\nb" gives "a\nb".
  std::string out = l.out(), kept;
  for (std::size_t pos = 0; pos < out.size();) {
    std::size_t end = out.find('\n', pos);
    end = end == std::string::npos ? out.size() : end + 1;
    std::string_view line(out.data() + pos, end - pos);
    if (!line.starts_with("[Network] ")) kept.append(line);
    pos = end;
  }
  return kept;
}
// Polls, because the child writes while the test runs. Each try filters the whole output afresh,
// so a network line that lands between two expected lines does not break the match.
bool waitForConsole(const LauncherProcess& l, const std::string& text) {
  return eventually([&] { return console(l).find(text) != std::string::npos; });
}

constexpr auto kLimit = 30s;  // generous bound on every wait

// ---- Command mode ----

TEST(CommandMode, AnswersFirstArgumentOnly) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  // Command names are matched with their case, and having a dashed form for one command does not
  // give one to another: `--version` works, `--check` does not. An unknown command is reported on
  // standard output, so standard error must stay empty even when the status is 1.
  const Case cases[] = {
      {{"-v"}, "Velloran Launcher v" VL_VERSION_TEXT "\n", 0},
      {{"version", "extra"}, "Velloran Launcher v" VL_VERSION_TEXT "\n", 0},
      {{"--version"}, "Velloran Launcher v" VL_VERSION_TEXT "\n", 0},
      {{"VERSION"}, "Unknown command: VERSION\n", 1},
      {{"HELP"}, "Unknown command: HELP\n", 1},
      {{"--check"}, "Unknown command: --check\n", 1},
      {{""}, "Unknown command: \n", 1},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("args: [{}]", fmt::join(c.args, " ")));
    LauncherProcess l(VL_LAUNCHER_EXE, c.args, dir.path());
    EXPECT_EQ(l.wait(), c.status);
    EXPECT_EQ(l.out(), c.out);
    EXPECT_EQ(l.err(), "");
  }
}

TEST(CommandMode, HelpPrintsUsage) {
  TempDir dir;
  for (const char* arg : {"help", "--help", "-h"}) {
    SCOPED_TRACE(arg);
    // The second argument is a valid command by itself. If it were looked at, the version line
    // would appear and the output would not begin with the usage text.
    LauncherProcess l(VL_LAUNCHER_EXE, {arg, "version"}, dir.path());
    EXPECT_EQ(l.wait(), 0);
    const std::string out = l.out();
    EXPECT_TRUE(out.starts_with("Usage: velloran-launcher [command]\n")) << out;
    for (const char* word : {"check", "--version", "config/settings.json", "LAUNCHER_PORT",
                             "DOWNLOAD_SPEED_LIMIT", "ACESTEP_PATH"})
      EXPECT_NE(out.find(word), std::string::npos) << word;
    EXPECT_EQ(l.err(), "");
  }
}

// `check` asks the feed named in the settings of the launcher's own root.
TEST(CommandMode, CheckAsksTheConfiguredFeed) {
  vl::test::TestHttpServer feed;
  TempDir dir;
  // Running a copy makes `dir` the launcher's root, so it reads the settings written below and not
  // whatever lies beside the built executable.
  fs::copy_file(VL_LAUNCHER_EXE, dir / "velloran-launcher");
  // The doubled braces are fmt's escape for literal ones; the single pair in the middle takes the
  // feed's address.
  writeFile(dir / "config" / "settings.json",
            fmt::format(R"({{"update_feed_url": "{}"}})", feed.url("/version.json")));
  struct Case {
    const char* name;
    std::string body;
    vl::test::Behavior behavior;
    std::string out;
    int status;
  };
  // The status tells whether the check worked, not whether an update exists: both "up to date" and
  // "available" give 0, and only the failed request gives 1. The failure text is expected on
  // standard output as well.
  const Case cases[] = {
      {"current", R"({"version":")" VL_VERSION_TEXT R"("})", {}, "Current version is up to date\n", 0},
      {"newer with notes", R"({"version":"1.2.0","release_notes":"Faster installs"})", {},
       "Update available: 1.2.0\nFaster installs\n", 0},
      {"no notes", R"({"version":"1.2.0"})", {}, "Update available: 1.2.0\n", 0},
      {"feed missing", "gone", {.status = 404},
       "Update check failed: version check failed: HTTP 404\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case puts its own answer under the same path before the launcher starts, so the runs
    // must stay one after another.
    feed.addBody("/version.json", c.body, c.behavior);
    LauncherProcess l(dir / "velloran-launcher", {"check"}, dir.path());
    EXPECT_EQ(l.wait(), c.status);
    EXPECT_EQ(l.out(), "Checking for updates...\n" + c.out);
  }
  // Four cases, four requests: one run asks once, and the 404 is not tried again.
  EXPECT_EQ(feed.requestCount("/version.json"), 4);
}

// ---- Run mode ----

// An application root holding a copy of the launcher (its root is the
// directory of its own executable), a manifest and settings.
class RunMode : public ::testing::Test {
 protected:
  // The port has to be chosen before resetRoot(), which writes it into the settings. It then stays
  // the same for the whole test, also when the files are written again.
  void SetUp() override {
    fs::copy_file(VL_LAUNCHER_EXE, exe());
    port = freePort();
    resetRoot();
  }
  // Overwrites both files with valid content, so a test that has damaged or removed one can call
  // this to get a working root back.
  void resetRoot() {
    writeFile(dir / "manifest.json", R"({"version":"1","resources":{}})");
    // The connectivity probe goes to a closed port on this machine.
    writeFile(dir / "config" / "settings.json",
              fmt::format(R"({{"port": {}, "probe_url": "http://127.0.0.1:{}/probe"}})", port,
                          freePort()));
  }
  fs::path exe() const { return dir / "velloran-launcher"; }
  // The port is a parameter because the environment can override the one in the settings. The root
  // must be spelled as the launcher prints it, since tests compare this text literally.
  std::string banner(int p) const {
    return fmt::format(
        "Velloran Launcher running at http://localhost:{}\nApp root: {}\nProxy: none\n", p,
        dir.path().string());
  }
  // /bin/true stands in for the browser: it starts, succeeds and opens nothing. A caller that
  // passes its own list replaces this default, so it must name BROWSER again.
  LauncherProcess start(std::vector<std::string> env = {"BROWSER=/bin/true"}) {
    return LauncherProcess(exe(), {}, logs.path(), env);
  }

  // Holds the files the launcher reads. What the test support writes goes to `logs`, outside the
  // application root.
  TempDir dir;
  TempDir logs;
  int port = 0;
};

TEST_F(RunMode, ServesUntilInterruptedThenExitsCleanly) {
  // Seeing the banner does not prove that the port is open, as the banner is printed even when
  // listening fails. That is why the test waits for both before it sends a signal.
  LauncherProcess l = start();
  ASSERT_TRUE(waitForConsole(l, banner(port))) << l.out() << l.err();
  ASSERT_TRUE(eventually([&] { return vl::test::acceptsOn(port); })) << l.err();
  // A second interrupt during the stop sequence must not end it early.
  l.signal(SIGINT);
  l.signal(SIGINT);
  EXPECT_EQ(l.wait(), 0) << l.err();
  // An exact match, so the second interrupt must not print the shutdown line again.
  EXPECT_EQ(console(l), banner(port) + "\nShutting down...\n");
}

TEST_F(RunMode, TerminateAndHangUpAlsoStop) {
  // Both rounds use the same port. The wait() at the end of the first makes sure the old process
  // is gone before the next one tries to listen.
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    LauncherProcess l = start();
    ASSERT_TRUE(waitForConsole(l, banner(port))) << l.out() << l.err();
    l.signal(sig);
    EXPECT_EQ(l.wait(), 0) << l.err();
    EXPECT_TRUE(console(l).ends_with("\nShutting down...\n"));
  }
}

// Sends a request and leaves the connection open without reading the answer.
int sendRequest(int port, const std::string& request) {
  // Returns a descriptor the caller must close, or -1 when connecting fails or the request is not
  // written in one piece. SOCK_CLOEXEC keeps the connection from leaking into programs started
  // later by the test.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(RunMode, KilledByForceMidLaunchLeavesNoProcessBehind) {
  vl::test::FakeServices fake(logs / "fake");
  fake.setMode("uv", "run", "escapes");
  fs::create_directories(dir / "engine");
  LauncherProcess l = start();
  ASSERT_TRUE(eventually([&] { return vl::test::acceptsOn(port); })) << l.err();
  // The launch answers only once all three services are started, seconds
  // from now; the first is started at once.
  int conn = sendRequest(port, "POST /api/app/launch HTTP/1.1\r\nHost: localhost\r\n"
                               "Content-Length: 0\r\n\r\n");
  ASSERT_GE(conn, 0);
  std::vector<long> pids;
  // The list is assigned inside the condition, so after success `pids` holds the very result that
  // had two entries. The pid of the one recorded call is added below, which makes three processes
  // to watch.
  ASSERT_TRUE(eventually([&] { return (pids = fake.escaped("uv", "run")).size() == 2; }))
      << l.err();
  auto calls = fake.callsOf("uv", "run");
  ASSERT_EQ(calls.size(), 1u);
  pids.push_back(calls[0].pid);

  // SIGKILL cannot be caught, so the launcher runs none of its stop sequence. The processes have
  // to disappear without any help from its shutdown code.
  l.kill(SIGKILL);
  for (long pid : pids) {
    // The two-second limit is part of what is tested. A process that outlives it is killed here,
    // after the failure is recorded, so that it does not disturb later tests.
    EXPECT_TRUE(eventually([&] { return !vl::test::processAlive(pid); }, 2s)) << pid;
    if (vl::test::processAlive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  ::close(conn);
}

TEST_F(RunMode, PortFromEnvironmentWins) {
  // The settings file still names `port`, so a banner and a listener on `envPort` show that the
  // environment has priority.
  int envPort = freePort();
  LauncherProcess l = start({"BROWSER=/bin/true", fmt::format("LAUNCHER_PORT={}", envPort)});
  ASSERT_TRUE(waitForConsole(l, banner(envPort))) << l.out() << l.err();
  EXPECT_TRUE(eventually([&] { return vl::test::acceptsOn(envPort); })) << l.err();
  l.signal(SIGINT);
  EXPECT_EQ(l.wait(), 0);
}

TEST_F(RunMode, BrowserThatCannotStartIsReported) {
  // Nothing is ever created at this path, so starting the browser must fail. That is no reason to
  // stop: the hint follows the banner directly, and the launcher runs on until the interrupt and
  // still ends with 0.
  LauncherProcess l = start({"BROWSER=" + (dir / "no-such-browser").string()});
  std::string hint = fmt::format("Please open http://localhost:{} in your browser\n", port);
  ASSERT_TRUE(waitForConsole(l, banner(port) + hint)) << l.out() << l.err();
  l.signal(SIGINT);
  EXPECT_EQ(l.wait(), 0);
}

TEST_F(RunMode, StartupFailuresExitWithStatusOne) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string logged;
  };
  // The setups capture the fixture by reference and run inside the loop, each on an intact root,
  // because resetRoot() ends every round. The expected texts are fragments, as the log adds more
  // around them.
  const Case cases[] = {
      {"malformed manifest", [&] { writeFile(dir / "manifest.json", "{\"resources\": ["); },
       "Failed to create server: failed to load manifest: "},
      {"missing manifest", [&] { fs::remove(dir / "manifest.json"); },
       fmt::format("Failed to create server: failed to load manifest: open {}: No such file or "
                   "directory",
                   (dir / "manifest.json").string())},
      {"port as string", [&] { writeFile(dir / "config" / "settings.json", R"({"port":"1"})"); },
       "Failed to load config: json: cannot unmarshal string into"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    LauncherProcess l = start();
    EXPECT_EQ(l.wait(), 1);
    EXPECT_NE(l.err().find(c.logged), std::string::npos) << l.err();
    // Empty output means that the launcher gave up before printing its banner.
    EXPECT_EQ(l.out(), "");
    resetRoot();
  }
}

TEST_F(RunMode, ListenerFailureAfterBanner) {
  // The test itself occupies the port named in the settings, so the launcher cannot bind it. The
  // socket must stay open until the launcher has exited, or the port would become free again.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);

  LauncherProcess l = start();
  // No signal is sent: the launcher has to end by itself once listening fails.
  EXPECT_EQ(l.wait(), 1);
  ::close(fd);
  EXPECT_TRUE(console(l).starts_with(banner(port))) << l.out();
  EXPECT_NE(l.err().find("Server error: "), std::string::npos) << l.err();
}

}  // namespace
