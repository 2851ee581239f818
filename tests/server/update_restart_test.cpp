// The real launcher updating itself: the apply answers, the process ends
// with status 0, the script puts the new build at the old path and starts
// it, and the new launcher serves on the same port. Then the ways that
// could strand a user: proxy variables around the check that the new
// launcher answers, and an old launcher that does not end in time.

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/version.hpp"

#include <gtest/gtest.h>

#include "server/api_fixture.hpp"
#include "support/fake_services.hpp"
#include "support/launcher_process.hpp"

namespace vl::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Behavior;
using test::eventually;

TEST(LauncherUpdate, ApplyReplacesTheLauncherAndRestartsIt) {
  test::TempDir root;
  test::TempDir logs;
  test::TestHttpServer feed;
  const fs::path exe = root / "velloran-launcher";
  fs::copy_file(VL_LAUNCHER_EXE, exe);
  const fs::path running = fs::canonical(exe);  // as /proc shows it
  // The new build: the launcher built with a newer version (it must say
  // so when asked, before anything is moved).
  const std::string newBuild = test::readFile(VL_LAUNCHER_NEXT_EXE);
  Behavior slow{.stallAfter = 64 * 1024};
  feed.addBody("/launcher", newBuild, slow);
  feed.addBody("/version.json",
               fmt::format(R"({{"version":"{}","download_url":"{}","checksum":"{}"}})", VL_NEW_VERSION,
                           feed.url("/launcher"), test::sha256Hex(newBuild)));
  const auto port = static_cast<std::uint16_t>(test::freePort());
  test::writeFile(root / "config" / "settings.json",
                  fmt::format(R"({{"port": {}, "update_feed_url": "{}"}})", port,
                              feed.url("/version.json")));
  test::writeFile(root / "manifest.json", test::manifestJson({}));
  auto logText = [&] {
    return test::readFile(logs / "stdout.txt") + test::readFile(logs / "stderr.txt");
  };
  auto answers = [&] {
    auto r = test::httpRequest(port, "GET", "/api/status");
    return r && r->status == 200;
  };
  test::ProcessReaper reaper{running};

  // Services whose ports the new launcher will need.
  test::FakeServices fake(logs / "fake");
  for (auto d : {"engine", "app/backend", "app/frontend"}) fs::create_directories(root / d);

  test::LauncherProcess old(exe, {}, logs.path(), {"BROWSER=/bin/true"}, true);
  ASSERT_TRUE(eventually(answers)) << logText();
  auto launched = test::httpRequest(port, "POST", "/api/app/launch", {}, "");
  ASSERT_TRUE(launched && launched->status == 200) << logText();
  std::vector<long> services;
  ASSERT_TRUE(eventually([&] { return fake.calls().size() == 3; })) << logText();
  for (const auto& c : fake.calls()) services.push_back(c.pid);

  std::optional<Result<test::TestResponse>> first;
  std::thread t([&] { first = test::httpRequest(port, "POST", "/api/update/apply", {}, ""); });
  ASSERT_TRUE(eventually([&] { return feed.requestCount("/launcher") == 1; })) << logText();
  auto second = test::httpRequest(port, "POST", "/api/update/apply", {}, "");
  slow.release.fire();
  t.join();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->status, 409);
  EXPECT_EQ(second->body, "Update already in progress\n");
  ASSERT_TRUE(first && *first) << logText();
  EXPECT_EQ((*first)->status, 200);
  EXPECT_EQ((*first)->body,
            R"({"message":"Update downloaded, applying and restarting...","status":"applying"})"
            "\n");

  EXPECT_EQ(old.wait(), 0) << logText();
  // Stopped before the old launcher ended, not after.
  for (long pid : services) EXPECT_FALSE(test::processAlive(pid)) << pid;
  for (auto key : {"acestep-api", "ui-backend", "ui-frontend"})
    EXPECT_NE(logText().find(fmt::format("Stopping {}...\n", key)), std::string::npos) << key;
  ASSERT_TRUE(eventually([&] { return test::readFile(exe) == newBuild; })) << logText();
  ASSERT_TRUE(eventually(answers)) << logText();
  EXPECT_EQ(test::processesRunning(running).size(), 1u);
  EXPECT_TRUE(eventually([&] { return !fs::exists(root / "temp" / "update.sh"); }));
  // Kept until the new launcher answered, then dropped.
  EXPECT_TRUE(eventually([&] { return !fs::exists(root / "velloran-launcher.backup"); }));
  EXPECT_EQ(feed.requestCount("/launcher"), 1);

  // The new launcher stops as any launcher does.
  for (pid_t p : test::processesRunning(running)) ::kill(p, SIGTERM);
  EXPECT_TRUE(eventually([&] { return test::processesRunning(running).empty(); })) << logText();
  EXPECT_NE(logText().find("\nShutting down...\n"), std::string::npos) << logText();
}

// A root with the launcher and a feed that offers `build` as the next
// version, on 127.0.0.2: a host of its own, so NO_PROXY can name it.
struct UpdateRoot {
  test::TempDir root;
  test::TempDir logs;
  test::TestHttpServer feed{0, "127.0.0.2"};
  fs::path exe = root / "velloran-launcher";
  fs::path running;
  std::uint16_t port = static_cast<std::uint16_t>(test::freePort());

  explicit UpdateRoot(const std::string& build) {
    fs::copy_file(VL_LAUNCHER_EXE, exe);
    running = fs::canonical(exe);
    feed.addBody("/launcher", build);
    feed.addBody("/version.json",
                 fmt::format(R"({{"version":"{}","download_url":"{}","checksum":"{}"}})", VL_NEW_VERSION,
                             feed.url("/launcher"), test::sha256Hex(build)));
    test::writeFile(root / "config" / "settings.json",
                    fmt::format(R"({{"port": {}, "update_feed_url": "{}"}})", port, feed.url("/version.json")));
    test::writeFile(root / "manifest.json", test::manifestJson({}));
  }
  std::string logText() const {
    return test::readFile(logs / "stdout.txt") + test::readFile(logs / "stderr.txt");
  }
  // Who answers on the port: the identity's version, or "" for none.
  std::string answeringVersion() const {
    auto r = test::httpRequest(port, "GET", "/api/launcher");
    if (!r || r->status != 200) return "";
    auto v = nlohmann::json::parse(r->body, nullptr, false);
    return v.is_object() && v.contains("version") ? v["version"].get<std::string>() : "";
  }
  fs::path backup() const { return root / "velloran-launcher.backup"; }
  fs::path marker() const { return root / "temp" / "update-rolled-back.txt"; }
};

// A new build that says its version when asked, then never listens (it
// ends after a while, as one that crashes at start).
std::string silentBuild() {
  return fmt::format("#!/bin/sh\nif [ \"$1\" = version ]; then echo 'Velloran Launcher v{}'; exit 0; fi\nsleep 3\n",
                     VL_NEW_VERSION);
}

// The proxy variables point at a proxy that answers 502, or at one that
// cannot be reached (NO_PROXY names localhost and the feed's host only, so
// the launcher's own 127.0.0.1 would go through it). A new launcher that
// never answers is rolled back and the old one answers again; one that
// answers is kept.
TEST(LauncherUpdate, TheAnswerCheckIgnoresProxyVariables) {
  test::TestHttpServer badGateway;
  badGateway.addBody("/api/launcher", "Bad Gateway", {.status = 502});
  badGateway.addBody("/api/status", "Bad Gateway", {.status = 502});
  const std::string unreachable = fmt::format("http://127.0.0.1:{}", test::freePort());
  const std::string good = test::readFile(VL_LAUNCHER_NEXT_EXE);
  struct Case {
    const char* name;
    std::string proxy;
    std::string build;
    bool kept;
  };
  const Case cases[] = {
      {"proxy answering 502, silent build", badGateway.origin(), silentBuild(), false},
      {"proxy answering 502, working build", badGateway.origin(), good, true},
      {"unreachable proxy, silent build", unreachable, silentBuild(), false},
      {"unreachable proxy, working build", unreachable, good, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRoot u(c.build);
    test::ProcessReaper reaper{u.running};
    test::LauncherProcess old(u.exe, {}, u.logs.path(),
                              {"BROWSER=/bin/true", "ALL_PROXY=" + c.proxy, "all_proxy=" + c.proxy,
                               "HTTP_PROXY=" + c.proxy, "NO_PROXY=localhost,127.0.0.2"},
                              true);
    ASSERT_TRUE(eventually([&] { return u.answeringVersion() == kVersion; })) << u.logText();
    auto r = test::httpRequest(u.port, "POST", "/api/update/apply", {}, "");
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->status, 200) << r->body << u.logText();
    EXPECT_EQ(old.wait(), 0) << u.logText();

    // The script has finished once the backup is gone either way.
    ASSERT_TRUE(eventually([&] { return !fs::exists(u.backup()) && !u.answeringVersion().empty(); }, 60s))
        << u.logText();
    if (c.kept) {
      EXPECT_EQ(u.answeringVersion(), VL_NEW_VERSION) << u.logText();
      EXPECT_EQ(test::readFile(u.exe), c.build);
      EXPECT_FALSE(fs::exists(u.marker()));
    } else {
      EXPECT_EQ(u.answeringVersion(), kVersion) << u.logText();
      EXPECT_EQ(test::readFile(u.exe), test::readFile(VL_LAUNCHER_EXE));
      EXPECT_EQ(test::readFile(u.marker()),
                fmt::format("{}\nthe new launcher ended before it answered at http://127.0.0.1:{}/api/launcher\n",
                            VL_NEW_VERSION, u.port));
      EXPECT_NE(u.logText().find("The new launcher did not answer, restoring backup..."), std::string::npos);
    }
    EXPECT_EQ(badGateway.requestCount("/api/launcher"), 0);
    for (pid_t p : test::processesRunning(u.running)) ::kill(p, SIGTERM);
    EXPECT_TRUE(eventually([&] { return test::processesRunning(u.running).empty(); }));
  }
}

// The cgroup (v1) freezer: processes put in a frozen group stop where they
// are, and a kill stays pending until the group thaws.
class Freezer {
 public:
  Freezer() {
    const fs::path base = "/sys/fs/cgroup/freezer";
    std::error_code ec;
    if (!fs::exists(base / "cgroup.procs", ec)) return;
    dir_ = base / fmt::format("vl-test-{}", ::getpid());
    if (!fs::create_directory(dir_, ec) || !write("freezer.state", "FROZEN")) {
      dir_.clear();
      return;
    }
  }
  ~Freezer() {
    if (dir_.empty()) return;
    thaw();
    // Whatever is left goes back to the root group; then the group can go.
    std::ifstream procs(dir_ / "cgroup.procs");
    for (std::string pid; std::getline(procs, pid);) write("../cgroup.procs", pid);
    std::error_code ec;
    test::eventually([&] { return fs::remove(dir_, ec); });
  }
  bool usable() const { return !dir_.empty(); }
  bool freeze(long pid) { return write("cgroup.procs", std::to_string(pid)); }
  void thaw() { write("freezer.state", "THAWED"); }

 private:
  bool write(const std::string& file, const std::string& text) {
    std::ofstream out(dir_ / file);
    out << text << std::flush;
    return static_cast<bool>(out);
  }
  fs::path dir_;
};

// An old launcher held past the script's wait (here one of its services
// and then the launcher itself are frozen, as a service stuck in the
// kernel at its stop would hold it): nothing is moved while it lives, and
// once it has ended the new launcher is put in place and answers.
TEST(LauncherUpdate, NothingMovesWhileTheOldLauncherLives) {
  Freezer freezer;
  if (!freezer.usable())
    GTEST_SKIP() << "the cgroup freezer (/sys/fs/cgroup/freezer) cannot be used here: it needs root and cgroup v1";
  const std::string newBuild = test::readFile(VL_LAUNCHER_NEXT_EXE);
  UpdateRoot u(newBuild);
  test::ProcessReaper reaper{u.running};
  test::FakeServices fake(u.logs / "fake");
  for (auto d : {"engine", "app/backend", "app/frontend"}) fs::create_directories(u.root / d);

  test::LauncherProcess old(u.exe, {}, u.logs.path(), {"BROWSER=/bin/true"}, true);
  // Whatever happens, nothing stays frozen behind the test (a frozen
  // process cannot even be killed).
  struct ThawAtEnd {
    Freezer& f;
    ~ThawAtEnd() { f.thaw(); }
  } thawAtEnd{freezer};
  ASSERT_TRUE(eventually([&] { return u.answeringVersion() == kVersion; })) << u.logText();
  auto launched = test::httpRequest(u.port, "POST", "/api/app/launch", {}, "");
  ASSERT_TRUE(launched && launched->status == 200) << u.logText();
  ASSERT_TRUE(eventually([&] { return fake.calls().size() == 3; })) << u.logText();
  // The service's stop cannot finish: the launcher's own end waits for it.
  ASSERT_TRUE(freezer.freeze(fake.calls().front().pid));

  auto r = test::httpRequest(u.port, "POST", "/api/update/apply", {}, "");
  ASSERT_TRUE(r && r->status == 200) << u.logText();
  ASSERT_TRUE(eventually([&] { return u.logText().find("Waiting for the launcher to end...") != std::string::npos; }))
      << u.logText();
  // Held for good now, past the script's wait.
  ASSERT_TRUE(freezer.freeze(old.pid()));
  ASSERT_TRUE(eventually(
      [&] {
        return u.logText().find("The launcher has not ended after 30 s; nothing is moved until it has.") !=
               std::string::npos;
      },
      90s))
      << u.logText();
  EXPECT_EQ(test::readFile(u.exe), test::readFile(VL_LAUNCHER_EXE));
  EXPECT_TRUE(fs::exists(u.backup()));
  EXPECT_TRUE(test::processAlive(old.pid()));
  EXPECT_TRUE(fs::exists(u.root / "temp" / "update" / "launcher_new.exe"));

  freezer.thaw();
  EXPECT_EQ(old.wait(), 0) << u.logText();
  ASSERT_TRUE(eventually([&] { return u.answeringVersion() == VL_NEW_VERSION; }, 60s)) << u.logText();
  EXPECT_EQ(test::readFile(u.exe), newBuild);
  EXPECT_TRUE(eventually([&] { return !fs::exists(u.backup()); }));
  EXPECT_EQ(u.logText().find("Address already in use"), std::string::npos) << u.logText();
  for (pid_t p : test::processesRunning(u.running)) ::kill(p, SIGTERM);
  EXPECT_TRUE(eventually([&] { return test::processesRunning(u.running).empty(); }));
}

}  // namespace
}  // namespace vl::server
