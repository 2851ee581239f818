// The Windows implementations of the platform calls, run as a Windows
// program (under Wine on the build machine): cmd, batch files, PATHEXT,
// job objects, and the atomic replacement of files.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/child.hpp"
#include "platform/detach.hpp"
#include "platform/platform.hpp"
#include "support/support.hpp"
#include "sys/descriptors.hpp"
#include "sys/text.hpp"

namespace vl::platform {

BOOL WINAPI onConsoleEvent(DWORD type);  // windows/signals.cpp: what the console calls

namespace {

namespace fs = std::filesystem;
using vl::test::readFile;
using vl::test::TempDir;
using vl::test::writeFile;

TEST(WindowsRunCapture, OutputExitCodeEnvironmentAndDirectory) {
  TempDir dir;
  auto r = runCapture("cmd", {"/c", "echo out& echo err 1>&2& echo %VL_PROBE%& cd& exit 3"},
                      dir.path(), {"VL_PROBE=probe-value"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_NE(r->output.find("out"), std::string::npos) << r->output;
  EXPECT_NE(r->output.find("err"), std::string::npos) << r->output;
  EXPECT_NE(r->output.find("probe-value"), std::string::npos) << r->output;
  EXPECT_NE(r->output.find(dir.path().filename().string()), std::string::npos) << r->output;
}

TEST(WindowsRunCapture, ProgramThatCannotStartIsAnError) {
  auto r = runCapture("vl-no-such-program", {}, {}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("vl-no-such-program"), std::string::npos);
}

// A post-install command line goes through cmd, so a batch file with
// arguments holding blanks works.
TEST(WindowsPostInstall, RunsABatchFileWithArguments) {
  TempDir dir;
  writeFile(dir / "setup.bat", "@echo off\r\necho %~1>\"%~dp0done.txt\"\r\nexit /b 0\r\n");
  auto [program, args] = postInstallCommand((dir / "setup.bat").string(), {"two words"});
  auto r = runCapture(program, args, dir.path(), {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->exitCode, 0) << r->output;
  EXPECT_EQ(readFile(dir / "done.txt"), "two words\r\n");
}

TEST(WindowsExecutablePath, NamesThisTestProgram) {
  auto p = executablePath();
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->filename(), "platform_tests.exe");
  EXPECT_TRUE(fs::exists(*p));
}

// Sockets are not stdio streams: the server's connection cap must not
// shrink to the C runtime's 512 streams, and raising that is quiet.
TEST(WindowsLimits, ConnectionsAreNotBoundByStdioStreams) {
  auto raised = raiseDescriptorLimit();
  ASSERT_TRUE(raised) << raised.error().message();
  EXPECT_GE(*raised, 4096U + 1024U);
  EXPECT_GE(descriptorLimit(), 4096U + 1024U);
  EXPECT_GE(_getmaxstdio(), 2048);
}

TEST(WindowsAtomicWrite, ReplacesAndCleansUp) {
  TempDir dir;
  auto target = dir / "state.json";
  ASSERT_TRUE(writeFileAtomic(target, "old", 0644).has_value());
  ASSERT_TRUE(writeFileAtomic(target, "new text", 0644).has_value());
  EXPECT_EQ(readFile(target), "new text");
  // A write cut short leaves a temporary; the next start removes it, and
  // nothing else.
  writeFile(dir / ".state.json.tmp-12-0", "partial");
  writeFile(dir / "other.txt", "keep");
  removeAtomicWriteLeftovers(target);
  EXPECT_FALSE(fs::exists(dir / ".state.json.tmp-12-0"));
  EXPECT_TRUE(fs::exists(dir / "other.txt"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
  EXPECT_TRUE(syncPath(dir.path()).has_value());
}

TEST(WindowsLookPath, TriesPathextAndReportsMisses) {
  TempDir dir;
  writeFile(dir / "tool.cmd", "@echo off\r\n");
  auto found = lookPath("tool", dir.path().string());
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_TRUE(fs::equivalent(*found, dir / "tool.cmd")) << *found;

  EXPECT_EQ(lookPath("C:\\some\\where.exe", dir.path().string()).value(), "C:\\some\\where.exe");

  auto missing = lookPath("no-such-tool", dir.path().string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "exec: \"no-such-tool\": executable file not found in %PATH%");
}

// Node's folder: an "npx" shell script beside npx.cmd. A bare name is
// never tried; a name with one of PATHEXT's extensions only as it is.
TEST(WindowsLookPath, LooksAsTheShellDoes) {
  TempDir dir;
  for (const char* f : {"npx", "npx.cmd", "script", "tool.cmd", "tool.cmd.exe"})
    writeFile(dir / f, "@echo off\r\n");
  for (auto [name, expected] : {std::pair<const char*, const char*>{"npx", "npx.cmd"},
                                {"NPX.CMD", "npx.cmd"},
                                {"tool.cmd", "tool.cmd"},
                                {"script", nullptr}}) {
    auto found = lookPath(name, dir.path().string());
    if (expected == nullptr) {
      EXPECT_FALSE(found.has_value()) << name << " -> " << found.value_or("");
      continue;
    }
    ASSERT_TRUE(found.has_value()) << name << ": " << found.error().message();
    EXPECT_TRUE(fs::equivalent(*found, dir / expected)) << name << " -> " << *found;
  }
}

// A service started by its bare name out of such a folder runs the .cmd,
// through cmd, with its arguments as given.
TEST(WindowsChild, StartsTheBatchFileBesideAShellScript) {
  TempDir tmp;
  const fs::path dir = tmp.path() / sys::toPath("Jörg 音乐 & (x)");
  writeFile(dir / "npx", "#!/bin/sh\n");
  writeFile(dir / "npx.cmd", "@echo off\r\n>\"%~dp0args.txt\" echo %*\r\n");
  auto program = lookPath("npx", sys::fromPath(dir));
  ASSERT_TRUE(program.has_value()) << program.error().message();
  auto child = Child::spawn({*program, {"tsx", "src/index.ts"}, dir, environmentWith({})});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  auto out = (*child)->wait();
  EXPECT_TRUE(out.success) << out.description;
  EXPECT_EQ(readFile(dir / "args.txt"), "tsx src/index.ts\r\n");
}

// A batch file sees each argument as given: a plain word bare (%1 is the
// word), one with blanks, cmd's own characters or its separators in quotes
// (%~1 is the word). None ends the command or starts another, and a word
// that cmd would read otherwise (a quote, a variable, a line break) is
// refused before anything runs.
TEST(WindowsRunCapture, BatchFileArgumentsArriveIntactOrAreRefused) {
  TempDir tmp;
  const fs::path dir = tmp.path() / sys::toPath("Jörg 音乐 & (x)");
  writeFile(dir / "mark.cmd",
            "@echo off\r\n>\"%~dp0args.txt\" echo [%1]\r\n>>\"%~dp0args.txt\" echo %*\r\n");
  const std::vector<std::string> env{"VL_PROBE=x\"&type nul>probe.txt&\""};
  struct Case {
    std::string arg, first;
  } const cases[] = {
      {"arg1", "[arg1]"},
      {"C:\\dir\\", "[C:\\dir\\]"},
      {"two words", "[\"two words\"]"},
      {"a&type nul>injected.txt", "[\"a&type nul>injected.txt\"]"},
      {"a|b<c>d^e", "[\"a|b<c>d^e\"]"},
      {"(x)", "[\"(x)\"]"},
      {"!bang!", "[\"!bang!\"]"},
      {"a,b;c=d", "[\"a,b;c=d\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    auto r = runCapture(sys::fromPath(dir / "mark.cmd"), {c.arg, "tail"}, dir, env);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->exitCode, 0) << r->output;
    EXPECT_EQ(readFile(dir / "args.txt"), c.first + "\r\n" + c.first.substr(1, c.first.size() - 2) +
                                              " tail\r\n");
    EXPECT_FALSE(fs::exists(dir / "injected.txt"));
    EXPECT_FALSE(fs::exists(dir / "probe.txt"));
  }
  for (const std::string arg : {"say \"hi\"", "a\"&type nul>injected.txt", "%PATH%", "%VL_PROBE%",
                                "100%", "line\r\nbreak"}) {
    SCOPED_TRACE(arg);
    fs::remove(dir / "args.txt");
    auto r = runCapture(sys::fromPath(dir / "mark.cmd"), {arg}, dir, env);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("cannot be passed to a batch file"), std::string::npos)
        << r.error().message();
    EXPECT_FALSE(fs::exists(dir / "args.txt"));
    EXPECT_FALSE(fs::exists(dir / "injected.txt"));
    EXPECT_FALSE(fs::exists(dir / "probe.txt"));
  }
  // A service is refused the same way, before anything runs.
  auto child = Child::spawn({sys::fromPath(dir / "mark.cmd"), {"a\"b"}, dir, environmentWith({})});
  ASSERT_FALSE(child.has_value());
  EXPECT_NE(child.error().message().find("cannot be passed to a batch file"), std::string::npos);
}

TEST(WindowsEnvironment, OverridesMatchNamesWithoutCase) {
  auto env = environmentWith({"path=C:\\only", "VL_NEW=1"});
  int paths = 0;
  bool added = false;
  for (const auto& e : env) {
    std::string name = e.substr(0, e.find('='));
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name == "PATH") {
      ++paths;
      EXPECT_EQ(e, "path=C:\\only");
    }
    added = added || e == "VL_NEW=1";
  }
  EXPECT_EQ(paths, 1);
  EXPECT_TRUE(added);
}

ChildCommand cmd(const std::string& line, fs::path dir = {}) {
  return ChildCommand{"cmd", {"/c", line}, std::move(dir), environmentWith({})};
}

TEST(WindowsChild, ReportsExitStatusAndMissingPrograms) {
  TempDir dir;
  for (auto [line, success, description] :
       {std::tuple{"exit 0", true, "exit status 0"}, {"exit 7", false, "exit status 7"}}) {
    auto child = Child::spawn(cmd(line, dir.path()));
    ASSERT_TRUE(child.has_value()) << child.error().message();
    auto out = (*child)->wait();
    EXPECT_EQ(out.success, success) << line;
    EXPECT_EQ(out.description, description) << line;
  }
  auto missing = Child::spawn({(dir / "nope.exe").string(), {}, {}, environmentWith({})});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("exec ")) << missing.error().message();
  auto noDir = Child::spawn(cmd("exit 0", dir / "absent"));
  ASSERT_FALSE(noDir.has_value());
  EXPECT_TRUE(noDir.error().message().starts_with("chdir ")) << noDir.error().message();
}

TEST(WindowsChild, KillEndsAWaitingChild) {
  // A loop without end (step 0): only the kill ends it.
  auto child = Child::spawn(cmd("for /l %i in (1,0,2) do @rem"));
  ASSERT_TRUE(child.has_value()) << child.error().message();
  auto start = std::chrono::steady_clock::now();
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (*child)->kill();
  });
  auto out = (*child)->wait();
  killer.join();
  EXPECT_FALSE(out.success);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// What the copies in StopsOnlyTheProgramOfThatFile run.
TEST(WindowsStopProgram, DISABLED_Sleeps) { std::this_thread::sleep_for(std::chrono::minutes(2)); }

// Two copies of this program, in folders that differ only in the last
// letter: stopping one file's program leaves the other running.
TEST(WindowsStopProgram, StopsOnlyTheProgramOfThatFile) {
  TempDir tmp;
  auto self = executablePath();
  ASSERT_TRUE(self.has_value()) << self.error().message();
  std::vector<fs::path> copies;
  std::vector<std::unique_ptr<Child>> children;
  for (const char* name : {"Jörg 音乐 & (x)", "Jörg 音乐 & (y)"}) {
    const fs::path exe = tmp.path() / sys::toPath(name) / "velloran-launcher.exe";
    fs::create_directories(exe.parent_path());
    fs::copy_file(*self, exe);
    auto child = Child::spawn({sys::fromPath(exe),
                               {"--gtest_also_run_disabled_tests", "--gtest_filter=WindowsStopProgram.DISABLED_Sleeps"},
                               {}, environmentWith({})});
    ASSERT_TRUE(child.has_value()) << child.error().message();
    copies.push_back(exe);
    children.push_back(std::move(*child));
  }
  // Stopped, and ended by the time it returns: its file can be replaced.
  EXPECT_EQ(stopProgram(copies[0], std::chrono::seconds(30)), 1);
  EXPECT_TRUE(waitProcessEnd(children[0]->pid(), std::chrono::milliseconds(0)));
  EXPECT_FALSE(children[0]->wait().success);
  // The other copy runs on.
  EXPECT_FALSE(waitProcessEnd(children[1]->pid(), std::chrono::milliseconds(200)));
  EXPECT_EQ(stopProgram(copies[0], std::chrono::seconds(30)), 0);
  children[1]->kill();
  children[1]->wait();
}

// Letters the ANSI code page cannot hold, blanks and cmd's own characters:
// what the narrow calls would turn into question marks or mojibake.
TEST(WindowsText, EnvironmentFilesAndChildrenKeepTheLetters) {
  TempDir tmp;
  const std::string name = "Jörg 音乐 & (x)";
  const fs::path dir = tmp.path() / sys::toPath(name);
  fs::create_directories(dir);
  EXPECT_EQ(sys::fromPath(dir.filename()), name);

  ASSERT_TRUE(SetEnvironmentVariableW(L"VL_TEXT", sys::toWide(name).c_str()));
  EXPECT_EQ(sys::environmentVariable("VL_TEXT"), name);
  const auto env = environmentWith({});
  EXPECT_NE(std::find(env.begin(), env.end(), "VL_TEXT=" + name), env.end());
  SetEnvironmentVariableW(L"VL_TEXT", nullptr);
  EXPECT_EQ(sys::environmentVariable("VL_TEXT"), std::nullopt);

  // "x" (create, never replace) without relying on the C runtime's support.
  std::FILE* f = sys::openStdioFile(dir / "new.bin", "wbx");
  ASSERT_NE(f, nullptr);
  std::fputs("first", f);
  std::fclose(f);
  EXPECT_EQ(sys::openStdioFile(dir / "new.bin", "wbx"), nullptr);
  EXPECT_EQ(readFile(dir / "new.bin"), "first");

  auto child = Child::spawn(cmd("type nul> made.txt", dir));
  ASSERT_TRUE(child.has_value()) << child.error().message();
  EXPECT_TRUE((*child)->wait().success);
  EXPECT_TRUE(fs::exists(dir / "made.txt"));
}

// Windows ends the process when the handler of a close event returns: it
// must hold until the launcher has stopped, which the waiter reports.
TEST(WindowsConsoleEvents, CloseWaitsForTheShutdownToFinish) {
  blockTerminationSignals();
  std::atomic<bool> returned{false};
  std::thread console([&] {
    EXPECT_TRUE(onConsoleEvent(CTRL_CLOSE_EVENT));
    returned = true;
  });
  waitForTerminationSignal();
  // What Stop does takes its time; the handler is still holding.
  std::this_thread::yield();
  EXPECT_FALSE(returned.load());
  terminationHandled();
  console.join();
  EXPECT_TRUE(returned.load());
  // Later events, the shutdown done, return at once.
  EXPECT_TRUE(onConsoleEvent(CTRL_C_EVENT));
  EXPECT_TRUE(onConsoleEvent(CTRL_LOGOFF_EVENT));
}

}  // namespace
}  // namespace vl::platform
