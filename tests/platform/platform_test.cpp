/*
 * Runs real programs through runCapture and openBrowser and judges them by what they print, write
 * to files or return as an exit code. A program that ran and failed yields a result with a nonzero
 * code, while one that could not be started yields an error naming the cause. Several tests change
 * the environment of the test process itself, which its children inherit, so they remove their
 * variables again afterwards.
 */
#include "platform/platform.hpp"

#include <csignal>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_services.hpp"
#include "support/support.hpp"

namespace vl::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vl::test::readFile;
using vl::test::TempDir;
using vl::test::writeFile;

TEST(RunCapture, CombinesOutputAndReportsExitCode) {
  auto r = runCapture("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, {}, {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->exitCode, 3);
  // Both streams end up in one text, in the order the shell wrote them.
  EXPECT_EQ(r->output, "out\nerr\n");

  auto ok = runCapture("true", {}, {}, {});  // found through PATH
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->exitCode, 0);
  EXPECT_EQ(ok->output, "");
}

// The background sleep inherits the output, so waiting for end of file would take 1000 seconds.
// With the 50ms given here the run still returns the shell's own exit code 2 and the text written
// so far.
TEST(RunCapture, ABackgroundHolderOfTheOutputDoesNotHoldTheRun) {
  TempDir dir;
  const auto pidFile = (dir / "bg.pid").string();
  auto r = runCapture("/bin/sh",
                      {"-c", "echo started; sleep 1000 & echo $! > " + pidFile + "; exit 2"}, {},
                      {}, {Context(), 50ms});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->exitCode, 2);
  EXPECT_EQ(r->output, "started\n");
  // Left running: only the context's end takes what the program started.
  const long bg = std::atol(readFile(pidFile).c_str());
  EXPECT_TRUE(vl::test::processAlive(bg));
  ::kill(static_cast<pid_t>(bg), SIGKILL);
}

TEST(RunCapture, KilledChildIsNonZero) {
  auto r = runCapture("/bin/sh", {"-c", "kill -9 $$"}, {}, {});
  ASSERT_TRUE(r.has_value());
  // A child ended by a signal has no exit code of its own, so only the difference from success is
  // checked.
  EXPECT_NE(r->exitCode, 0);
}

TEST(RunCapture, EnvironmentOverridesAndWorkingDirectory) {
  TempDir dir;
  setenv("VL_INHERITED", "parent", 1);
  setenv("VL_REPLACED", "old", 1);
  // A name ends at the first equals sign, so VL_NEW=a=b gives the value "a=b". pwd -P prints the
  // path with links resolved, hence the canonical path in the comparison.
  auto r = runCapture("/bin/sh", {"-c", "echo \"$VL_INHERITED $VL_REPLACED $VL_NEW\"; pwd -P"},
                      dir.path(), {"VL_REPLACED=new", "VL_NEW=a=b"});
  unsetenv("VL_INHERITED");
  unsetenv("VL_REPLACED");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->output, "parent new a=b\n" + fs::canonical(dir.path()).string() + "\n");
}

TEST(RunCapture, ChildStartsWithDefaultSignalState) {
  // The launcher blocks SIGINT/SIGTERM and ignores SIGPIPE; children must not inherit that.
  blockTerminationSignals();
  // grep is started without a shell in between, so /proc/self/status shows the signal state that
  // runCapture gave its child.
  auto r = runCapture("grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}, {}, {});
  ASSERT_TRUE(r.has_value());
  // Reads the hexadecimal digits behind the name; the 2 skips the colon and the tab. A missing
  // line gives all ones, so the checks on single bits fail too instead of passing on an empty
  // mask.
  auto mask = [&](const std::string& name) {
    auto at = r->output.find(name + ":\t");
    EXPECT_NE(at, std::string::npos) << r->output;
    return at == std::string::npos ? ~0ull : std::stoull(r->output.substr(at + name.size() + 2), nullptr, 16);
  };
  // Signal n is bit n-1 in these masks: SIGINT, 2, gives 0x2 and SIGTERM, 15, gives 0x4000.
  auto bit = [](int sig) { return 1ull << (sig - 1); };
  EXPECT_EQ(mask("SigBlk") & (bit(SIGINT) | bit(SIGTERM)), 0u) << r->output;
  EXPECT_EQ(mask("SigIgn") & bit(SIGPIPE), 0u) << r->output;
}

TEST(RunCapture, FailsToStart) {
  TempDir dir;
  auto missing = runCapture("vl-no-such-program", {}, {}, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("vl-no-such-program"), std::string::npos);

  // The program exists here, so the error has to come from the directory and must name it.
  auto noDir = runCapture("/bin/sh", {"-c", "true"}, dir.path() / "absent", {});
  ASSERT_FALSE(noDir.has_value());
  EXPECT_NE(noDir.error().message().find("absent"), std::string::npos);
}

TEST(PostInstallCommand, RunsTheProgramItself) {
  auto [prog, args] = postInstallCommand("tool", {"-m", "pip"});
  EXPECT_EQ(prog, "tool");
  EXPECT_EQ(args, (std::vector<std::string>{"-m", "pip"}));
  EXPECT_EQ(pathListSeparator(), ':');
}

TEST(ExecutablePath, NamesThisTestBinary) {
  auto p = executablePath();
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->is_absolute());
  // Tied to the name the test program is built under; renaming that program means changing this
  // line.
  EXPECT_EQ(p->filename(), "platform_tests");
}

class OpenBrowser : public ::testing::Test {
 protected:
  // Runs even when an ASSERT has ended the test early, so BROWSER never reaches the next test.
  void TearDown() override { unsetenv("BROWSER"); }
  TempDir dir;
};

TEST_F(OpenBrowser, StartsTheProgramNamedByBrowser) {
  fs::path script = dir / "browser.sh";
  fs::path out = dir / "opened.txt";
  // The script writes to a temporary name and then renames it, so the output file is complete as
  // soon as it exists. printf repeats its format for each argument, which puts a bar after every
  // one and shows where arguments begin and end.
  writeFile(script, "#!/bin/sh\nprintf '%s|' \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" " +
                        out.string() + "\n");
  fs::permissions(script, fs::perms::owner_all);
  setenv("BROWSER", (script.string() + " --new-window").c_str(), 1);

  ASSERT_TRUE(openBrowser("http://localhost:9900").has_value());
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // openBrowser does not report when the program has finished, so the test polls for the file, for
  // 20 seconds at most.
  while (!fs::exists(out) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(readFile(out), "--new-window|http://localhost:9900|");
}

TEST_F(OpenBrowser, MissingProgramIsAnError) {
  setenv("BROWSER", (dir / "no-such-browser").c_str(), 1);
  auto r = openBrowser("http://localhost:9900");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("no-such-browser"), std::string::npos);
}

}  // namespace
}  // namespace vl::platform
