// The update script, run for real with /bin/sh.

#include "updater/script.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "platform/child.hpp"
#include "platform/detach.hpp"
#include "platform/platform.hpp"
#include "support/support.hpp"
#include "sys/text.hpp"

namespace vl::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::runCapture;
using vl::test::eventually;
using vl::test::readFile;
using vl::test::TempDir;
using vl::test::writeFile;

// A root whose name the shell would split, unquote or expand if a path
// ever reached the script's text.
struct ScriptRoot {
  TempDir base;
  fs::path root = base / "it's a \"root\" $HOME `x` & (y) ^%!";
  fs::path exe = root / "launcher";
  fs::path newExe = root / "temp" / "update" / "launcher_new.exe";
  fs::path backup = root / "launcher.backup";
  fs::path script = root / "temp" / "update.sh";

  explicit ScriptRoot(const ScriptOptions& o) {
    fs::create_directories(newExe.parent_path());
    writeFile(exe, starter("old"));
    writeFile(backup, starter("old"));
    fs::permissions(exe, fs::perms::owner_all);
    fs::permissions(backup, fs::perms::owner_all);
    writeFile(script, updateScriptText(o));
  }
  // An executable that leaves a mark when started.
  static std::string starter(const std::string& name) {
    return "#!/bin/sh\necho " + name + " > \"$(dirname \"$0\")/started\"\n";
  }
  void putNewBuild() {
    writeFile(newExe, starter("new"));
    fs::permissions(newExe, fs::perms::owner_all);
  }
  fs::path marker = root / "temp" / "rolled-back";
  // The script's environment, waiting for `pid`; with a waiter, the backup
  // stays until it says the new launcher answers.
  std::vector<std::string> env(long pid, const fs::path& waiter = {}) const {
    return updateScriptEnvironment(pid, {.newExe = newExe, .exe = exe, .backup = backup, .waiter = waiter,
                                         .marker = marker, .answerURL = waiter.empty() ? "" : "http://u/",
                                         .version = "1.1.0"});
  }
};

ScriptOptions quick() {
  ScriptOptions o;
  o.exitWait = 30s;
  o.exitPoll = 10ms;
  o.moveTries = 3;
  o.moveRetryInterval = 0s;
  return o;
}

std::size_t count(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

TEST(UpdateScript, TextHoldsNoPathAndOnlyAscii) {
  for (char c : updateScriptText(ScriptOptions{})) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
}

// Whatever the move does, a launcher runs again afterwards: the new one, or
// the old one put back from the backup.
TEST(UpdateScript, MovesOrRestoresAndAlwaysStartsALauncher) {
  struct Case {
    const char* name;
    bool newBuild;
    const char* started;
    const char* exeAfter;
  };
  const Case cases[] = {
      {"moved", true, "new", "new"},
      {"every try fails", false, "old", "old"},  // no new build: each move fails
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptRoot r(quick());
    if (c.newBuild) r.putNewBuild();
    writeFile(r.exe, "half-written");  // what a failed move must not leave behind
    if (c.newBuild) writeFile(r.exe, ScriptRoot::starter("old"));
    // The process to wait for has long ended (this test's own pid is alive,
    // so a pid that cannot exist stands in).
    auto run = runCapture("/bin/sh", {r.script.string()}, {}, r.env(999999999));
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->exitCode, 0) << run->output;
    ASSERT_TRUE(eventually([&] { return fs::exists(r.root / "started"); }));
    EXPECT_EQ(readFile(r.root / "started"), std::string(c.started) + "\n");
    EXPECT_EQ(readFile(r.exe), ScriptRoot::starter(c.exeAfter));
    if (c.newBuild) {
      EXPECT_EQ(count(run->output, "Update failed"), 0u) << run->output;
    } else {
      // Every try was made before giving up, and the give-up said once.
      EXPECT_EQ(count(run->output, "mv: "), 3u) << run->output;
      EXPECT_EQ(count(run->output, "Update failed, restoring backup...\n"), 1u) << run->output;
    }
    EXPECT_FALSE(fs::exists(r.backup));
    EXPECT_FALSE(fs::exists(r.newExe));
    EXPECT_FALSE(fs::exists(r.script));
    // A version that could not be moved in is noted, to be offered again.
    EXPECT_EQ(readFile(r.marker), c.newBuild ? "" : "1.1.0\nthe new launcher could not be put in place\nagain\n");
  }
}

// A real process stands in for the old launcher and ends only when told;
// at its end it notes what the executable held. The script must not have
// touched it before then.
TEST(UpdateScript, WaitsForTheOldProcessToEnd) {
  // Some systems' sleep takes whole seconds only: the wait must still wait.
  TempDir bin;
  writeFile(bin / "sleep",
            "#!/bin/sh\ncase \"$1\" in *.*) echo \"sleep: invalid time interval '$1'\" >&2; exit 1;; esac\n"
            "echo \"$1\" >> \"$(dirname \"$0\")/slept\"\nexec /bin/sleep \"$1\"\n");
  fs::permissions(bin / "sleep", fs::perms::owner_all);
  for (bool wholeSeconds : {false, true}) {
    SCOPED_TRACE(wholeSeconds ? "sleep without fractions" : "sleep with fractions");
    ScriptRoot r(quick());
    r.putNewBuild();
    const fs::path go = r.root / "go";
    const fs::path seen = r.root / "seen at exit";
    auto old = platform::Child::spawn(
        {.program = "/bin/sh",
         .args = {"-c", "while [ ! -e \"$1\" ]; do /bin/sleep 0.01; done; cat \"$2\" > \"$3\"", "sh",
                  go.string(), r.exe.string(), seen.string()},
         .env = platform::environmentWith({})});
    ASSERT_TRUE(old) << old.error().message();

    const fs::path out = r.root / "script.out";
    std::vector<std::string> env = r.env((*old)->pid());
    if (wholeSeconds)
      env.push_back("PATH=" + bin.path().string() + ":" + sys::environmentVariable("PATH").value_or("/usr/bin:/bin"));
    std::thread script([&] {
      auto run = runCapture("/bin/sh", {"-c", "exec /bin/sh \"$0\" > \"$1\" 2>&1", r.script.string(),
                                        out.string()},
                            {}, env);
      EXPECT_TRUE(run && run->exitCode == 0);
    });
    // The script is waiting; only then may the old launcher end.
    ASSERT_TRUE(eventually([&] { return fs::exists(out) && readFile(out).find("Waiting") != std::string::npos; }));
    if (wholeSeconds) {
      // Two whole-second rounds of the wait have passed, and still nothing moved.
      ASSERT_TRUE(eventually([&] { return readFile(bin / "slept") == "1\n1\n1\n"; })) << readFile(out);
      EXPECT_FALSE(fs::exists(r.root / "started")) << readFile(out);
    }
    writeFile(go, "");
    EXPECT_TRUE((*old)->wait().success);
    script.join();
    EXPECT_EQ(readFile(seen), ScriptRoot::starter("old")) << readFile(out);
    ASSERT_TRUE(eventually([&] { return fs::exists(r.root / "started"); }));
    EXPECT_EQ(readFile(r.root / "started"), "new\n");
    EXPECT_EQ(readFile(r.exe), ScriptRoot::starter("new"));
  }
}

// The backup stays until the new launcher answers (the waiter, the old
// build, asks); when it does not, the old launcher is put back and started,
// and the marker says which version was rolled back and why.
TEST(UpdateScript, KeepsTheBackupUntilTheNewLauncherAnswers) {
  const std::pair<int, const char*> outcomes[] = {
      {0, ""},
      {1, "the new launcher did not answer at http://u/ within 2 s"},
      {3, "the new launcher ended before it answered at http://u/"},
  };
  for (const auto& [status, why] : outcomes) {
    SCOPED_TRACE(status);
    const bool answers = status == 0;
    ScriptOptions o = quick();
    o.answerWait = 1500ms;
    ScriptRoot r(o);
    r.putNewBuild();
    const fs::path waiter = r.root / "waiter";
    writeFile(waiter, fmt::format("#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/waiter args\"\nexit {}\n",
                                  status));
    fs::permissions(waiter, fs::perms::owner_all);
    writeFile(r.marker, "1.0.9\nan earlier rollback\n");
    auto run = runCapture("/bin/sh", {r.script.string()}, {}, r.env(999999999, waiter));
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->exitCode, 0) << run->output;
    // The new launcher's process id and version: no other answer counts.
    const std::string args = readFile(r.root / "waiter args");
    EXPECT_TRUE(args.starts_with("wait-answer http://u/ 1500 ")) << args;
    EXPECT_TRUE(args.ends_with(" 1.1.0\n")) << args;
    ASSERT_TRUE(eventually([&] { return fs::exists(r.root / "started"); }));
    EXPECT_FALSE(fs::exists(r.backup));
    EXPECT_FALSE(fs::exists(r.script));
    if (answers) {
      EXPECT_EQ(readFile(r.exe), ScriptRoot::starter("new"));
      EXPECT_FALSE(fs::exists(r.marker));
    } else {
      EXPECT_EQ(readFile(r.exe), ScriptRoot::starter("old"));
      ASSERT_TRUE(eventually([&] { return readFile(r.root / "started") == "old\n"; }));
      EXPECT_EQ(readFile(r.marker), fmt::format("1.1.0\n{}\n", why));
      EXPECT_NE(run->output.find("The new launcher did not answer, restoring backup...\n"), std::string::npos)
          << run->output;
    }
  }
}

// Nothing moves while the old launcher lives, however long it takes: past
// `exitWait` the script says so and waits on.
TEST(UpdateScript, NothingMovesWhileTheOldLauncherLives) {
  ScriptOptions o = quick();
  o.exitWait = 200ms;
  ScriptRoot r(o);
  r.putNewBuild();
  const fs::path go = r.root / "go";
  auto old = platform::Child::spawn(
      {.program = "/bin/sh",
       .args = {"-c", "while [ ! -e \"$1\" ]; do /bin/sleep 0.01; done", "sh", go.string()},
       .env = platform::environmentWith({})});
  ASSERT_TRUE(old) << old.error().message();
  const fs::path out = r.root / "script.out";
  std::thread script([&] {
    auto run = runCapture("/bin/sh", {"-c", "exec /bin/sh \"$0\" > \"$1\" 2>&1", r.script.string(), out.string()},
                          {}, r.env((*old)->pid()));
    EXPECT_TRUE(run && run->exitCode == 0);
  });
  ASSERT_TRUE(eventually([&] {
    return readFile(out).find("The launcher has not ended after 1 s; nothing is moved until it has.\n") !=
           std::string::npos;
  })) << readFile(out);
  EXPECT_EQ(readFile(r.exe), ScriptRoot::starter("old"));
  EXPECT_TRUE(fs::exists(r.newExe));
  EXPECT_FALSE(fs::exists(r.root / "started"));

  writeFile(go, "");
  EXPECT_TRUE((*old)->wait().success);
  script.join();
  ASSERT_TRUE(eventually([&] { return fs::exists(r.root / "started"); }));
  EXPECT_EQ(readFile(r.root / "started"), "new\n");
  EXPECT_EQ(count(readFile(out), "has not ended"), 1u) << readFile(out);
}

TEST(WaitProcessEnd, EndedAndRunningProcesses) {
  EXPECT_TRUE(platform::waitProcessEnd(999999999, 0ms));
  EXPECT_FALSE(platform::waitProcessEnd(platform::currentProcessId(), 30ms));
  auto child = platform::Child::spawn({.program = "/bin/sh", .args = {"-c", "exit 0"},
                                       .env = platform::environmentWith({})});
  ASSERT_TRUE(child);
  EXPECT_TRUE(platform::waitProcessEnd((*child)->pid(), 30s));
}

}  // namespace
}  // namespace vl::updater
