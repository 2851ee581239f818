// The update script, run for real with /bin/sh.

#include "updater/script.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "support/support.hpp"

namespace vl::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::runCapture;
using vl::test::eventually;
using vl::test::readFile;
using vl::test::TempDir;
using vl::test::writeFile;

// A root whose name the shell would split or unquote if a path were left bare.
struct ScriptRoot {
  TempDir base;
  fs::path root = base / "it's a \"root\" $HOME `x`";
  fs::path exe = root / "launcher";
  fs::path newExe = root / "temp" / "update" / "launcher_new.exe";
  fs::path backup = root / "launcher.backup";
  fs::path script = root / "temp" / "update.sh";

  ScriptRoot() {
    fs::create_directories(newExe.parent_path());
    writeFile(exe, starter("old"));
    writeFile(backup, starter("old"));
    fs::permissions(exe, fs::perms::owner_all);
    fs::permissions(backup, fs::perms::owner_all);
    writeFile(script, updateScriptText(newExe, exe, backup, 0s));
  }
  // An executable that leaves a mark when started.
  static std::string starter(const std::string& name) {
    return "#!/bin/sh\necho " + name + " > \"$(dirname \"$0\")/started\"\n";
  }
};

TEST(UpdateScript, MovesNewBuildInPlaceAndStartsIt) {
  ScriptRoot r;
  writeFile(r.newExe, ScriptRoot::starter("new"));
  fs::permissions(r.newExe, fs::perms::owner_all);
  auto run = runCapture("/bin/sh", {r.script.string()}, {}, {});
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->exitCode, 0) << run->output;
  EXPECT_EQ(run->output, "");
  ASSERT_TRUE(eventually([&] { return fs::exists(r.root / "started"); }));
  EXPECT_EQ(readFile(r.root / "started"), "new\n");
  EXPECT_EQ(readFile(r.exe), ScriptRoot::starter("new"));
  EXPECT_FALSE(fs::exists(r.backup));
  EXPECT_FALSE(fs::exists(r.newExe));
  EXPECT_FALSE(fs::exists(r.script));
}

TEST(UpdateScript, FailedMoveRestoresBackupAndStartsNothing) {
  ScriptRoot r;  // no new build: the move fails
  writeFile(r.exe, "half-written");
  auto run = runCapture("/bin/sh", {r.script.string()}, {}, {});
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_NE(run->output.find("Update failed, restoring backup...\n"), std::string::npos)
      << run->output;
  EXPECT_EQ(readFile(r.exe), ScriptRoot::starter("old"));
  EXPECT_FALSE(fs::exists(r.backup));
  EXPECT_FALSE(fs::exists(r.script));
  std::this_thread::sleep_for(200ms);  // a start would have left its mark by now
  EXPECT_FALSE(fs::exists(r.root / "started"));
}

}  // namespace
}  // namespace vl::updater
