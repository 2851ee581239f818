// The update script and its detached start, run for real with /bin/sh.

#include "platform/detach.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "support/support.hpp"

namespace vl::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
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

TEST(DetachedScript, RunsInASessionOfItsOwnWithNullInput) {
  TempDir d;
  const fs::path out = d / "out";
  writeFile(d / "s.sh", "read line; echo \"stdin:$? sid:$(cut -d' ' -f6 /proc/$$/stat) pid:$$\" > '" +
                            out.string() + "'\n");
  ASSERT_TRUE(startDetachedScript(d / "s.sh"));
  ASSERT_TRUE(eventually([&] { return fs::exists(out) && readFile(out).ends_with("\n"); }));
  std::string line = readFile(out);
  auto field = [&](const std::string& k) {
    auto at = line.find(k + ":") + k.size() + 1;
    return line.substr(at, line.find_first_of(" \n", at) - at);
  };
  EXPECT_EQ(field("stdin"), "1");  // end of input at once
  EXPECT_EQ(field("sid"), field("pid"));
  EXPECT_NE(field("sid"), std::to_string(::getsid(0)));
}

}  // namespace
}  // namespace vl::platform
