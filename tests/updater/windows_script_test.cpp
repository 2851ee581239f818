// update.bat as Windows runs it (cmd in a console of its own, a copy of the
// launcher as its waiter) from a root whose path holds non-ASCII and CJK
// letters, blanks and cmd's own characters.

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/child.hpp"
#include "platform/detach.hpp"
#include "platform/platform.hpp"
#include "support/support.hpp"
#include "support/test_http_server.hpp"
#include "sys/text.hpp"
#include "updater/script.hpp"

namespace vl::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::readFile;
using test::writeFile;

// A held old launcher (one that does not end, as when a service stuck at
// its stop holds it) is waited for past `exitWait`: nothing is moved until
// it has ended; then the new build is moved in and started.
TEST(UpdateBatch, NothingMovesWhileTheOldLauncherLives) {
  auto self = platform::executablePath();
  ASSERT_TRUE(self) << self.error().message();
  const fs::path bin = self->parent_path();
  test::TempDir base;
  const fs::path root = base.path() / sys::toPath("Jörg 音乐 & (x)");
  const fs::path records = root / "records";
  const fs::path exe = root / "velloran-launcher.exe";
  const fs::path newExe = root / "temp" / "update" / "launcher_new.exe";
  const fs::path backup = root / "velloran-launcher.exe.backup";
  const fs::path waiter = root / "temp" / "update" / kWaiterName;
  const fs::path script = root / "temp" / updateScriptName();
  fs::create_directories(newExe.parent_path());
  fs::create_directories(records);
  const std::string oldBuild = test::launcherStandIn("1.0.0"), newBuild = test::launcherStandIn("1.1.0");
  writeFile(exe, oldBuild);
  writeFile(backup, oldBuild);
  writeFile(newExe, newBuild);
  fs::copy_file(bin / "velloran-launcher.exe", waiter);
  SetEnvironmentVariableW(L"VL_FAKE_DIR", records.wstring().c_str());

  // The old launcher: runs until told.
  auto old = platform::Child::spawn({.program = sys::fromPath(bin / "vl-fake-service.exe"),
                                     .args = {"--as", "sleeper"},
                                     .env = platform::environmentWith({})});
  ASSERT_TRUE(old) << old.error().message();

  ScriptOptions o;
  o.exitWait = 500ms;
  o.moveTries = 2;
  o.moveRetryInterval = 0s;
  writeFile(script, updateScriptText(o));
  const auto env = updateScriptEnvironment(
      (*old)->pid(), {.newExe = newExe, .exe = exe, .backup = backup, .waiter = waiter,
                      .marker = root / "temp" / "update-rolled-back.txt", .answerURL = "", .version = "1.1.0"});
  ASSERT_TRUE(platform::startDetachedScript(script, env));

  // Several rounds of the waiter's wait: nothing has moved or started.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(readFile(exe), oldBuild);
  EXPECT_TRUE(fs::exists(newExe));
  EXPECT_EQ(readFile(records / "calls.log").find("velloran-launcher|"), std::string::npos);

  (*old)->kill();
  (void)(*old)->wait();
  EXPECT_TRUE(eventually([&] { return readFile(records / "calls.log").find("velloran-launcher|") != std::string::npos; },
                         60s))
      << readFile(records / "calls.log");
  EXPECT_EQ(readFile(exe), newBuild);
  EXPECT_TRUE(eventually([&] { return !fs::exists(script) && !fs::exists(backup) && !fs::exists(waiter); }, 60s));
  platform::stopProgram(exe, 10s);
  SetEnvironmentVariableW(L"VL_FAKE_DIR", nullptr);
}

}  // namespace
}  // namespace vl::updater
