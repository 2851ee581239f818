// The real launcher updating itself: the apply answers, the process ends
// with status 0, the script puts the new build at the old path and starts
// it, and the new launcher serves on the same port.

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace vl::server
