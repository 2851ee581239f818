#include "platform/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/posix/keeper.hpp"
#include "support/fake_services.hpp"
#include "support/support.hpp"

namespace vl::platform {
namespace {

namespace fs = std::filesystem;
using vl::test::eventually;
using vl::test::FakeServices;
using vl::test::processAlive;
using vl::test::readFile;
using vl::test::TempDir;
using vl::test::writeFile;

ChildCommand shell(const std::string& script, fs::path dir = {}) {
  return ChildCommand{"/bin/sh", {"-c", script}, std::move(dir), environmentWith({})};
}

long readPid(const fs::path& p) {
  long pid = 0;
  eventually([&] { return (pid = std::atol(readFile(p).c_str())) > 0; });
  return pid;
}

TEST(Child, ReportsHowTheChildEnded) {
  struct Case {
    const char* script;
    bool success;
    const char* description;
  } cases[] = {
      {"exit 0", true, "exit status 0"},
      {"exit 3", false, "exit status 3"},
      {"kill -KILL $$", false, "signal: killed"},
      {"kill -TERM $$", false, "signal: terminated"},
  };
  for (const auto& c : cases) {
    auto child = Child::spawn(shell(c.script));
    ASSERT_TRUE(child.has_value()) << child.error().message();
    auto out = (*child)->wait();
    EXPECT_EQ(out.success, c.success) << c.script;
    EXPECT_EQ(out.description, c.description) << c.script;
  }
}

TEST(Child, StartFailuresNameTheirCause) {
  TempDir dir;
  auto missing = Child::spawn({(dir / "nope").string(), {}, {}, environmentWith({})});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "exec " + (dir / "nope").string() + ": No such file or directory");

  writeFile(dir / "plain", "#!/bin/sh\n");  // not executable
  auto denied = Child::spawn({(dir / "plain").string(), {}, {}, environmentWith({})});
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().message(), "exec " + (dir / "plain").string() + ": Permission denied");

  auto noDir = Child::spawn(shell("exit 0", dir / "gone"));
  ASSERT_FALSE(noDir.has_value());
  EXPECT_EQ(noDir.error().message(), "chdir " + (dir / "gone").string() + ": No such file or directory");
}

TEST(Child, LookPathFindsOnlyExecutables) {
  TempDir dir;
  writeFile(dir / "a" / "tool", "#!/bin/sh\n");  // first on PATH, but not executable
  writeFile(dir / "b" / "tool", "#!/bin/sh\n");
  fs::permissions(dir / "b" / "tool", fs::perms::owner_all);
  std::string old = std::getenv("PATH");
  ::setenv("PATH", ((dir / "a").string() + "::" + (dir / "b").string()).c_str(), 1);
  auto found = lookPath("tool");
  auto missing = lookPath("no-such-tool");
  auto direct = lookPath("./x/tool");
  ::setenv("PATH", old.c_str(), 1);

  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (dir / "b" / "tool").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "exec: \"no-such-tool\": executable file not found in $PATH");
  EXPECT_EQ(direct.value_or(""), "./x/tool");
}

TEST(Child, GetsOnlyStandardStreamsItsEnvironmentAndDirectory) {
  TempDir dir;
  // A descriptor the launcher forgot to mark close-on-exec must not leak.
  int leak = ::open((dir / "leak-marker").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(leak, 0);
  // Nor may the launcher's blocked and ignored signals.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &set, &old);
  auto oldPipe = ::signal(SIGPIPE, SIG_IGN);

  const fs::path out = dir / "out";
  ChildCommand cmd{"/bin/sh",
                   {"-c",
                    "{ readlink /proc/$$/fd/*; echo \"env:$ONLY:${HOME-none}\"; pwd -P; } > " +
                        out.string() +
                        // grep reads its own masks: the shell blocks signals
                        // for a moment while it waits for a child.
                        "; exec grep -E '^Sig(Blk|Ign):' /proc/self/status >> " + out.string()},
                   dir.path(),
                   {"ONLY=this", "PATH=/usr/bin:/bin"}};
  auto child = Child::spawn(cmd);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::signal(SIGPIPE, oldPipe);
  ::close(leak);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  EXPECT_TRUE((*child)->wait().success);

  auto text = readFile(out);
  EXPECT_EQ(text.find("leak-marker"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("/dev/null\n")) << text;  // descriptor 0
  EXPECT_NE(text.find("SigBlk:\t0000000000000000\n"), std::string::npos) << text;
  // SIGPIPE is bit 13 (mask 0x1000); the shell itself ignores nothing here.
  EXPECT_NE(text.find("SigIgn:\t0000000000000000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("env:this:none\n" + fs::canonical(dir.path()).string() + "\n"),
            std::string::npos)
      << text;
}

TEST(Child, KillTakesTheWholeGroup) {
  TempDir dir;
  auto child = Child::spawn(shell("sleep 1000 & echo $! > " + (dir / "gc").string() + "; wait"));
  ASSERT_TRUE(child.has_value());
  long grandchild = readPid(dir / "gc");
  ASSERT_TRUE(processAlive(grandchild));
  (*child)->kill();
  auto out = (*child)->wait();
  EXPECT_EQ(out.description, "signal: killed");
  EXPECT_TRUE(eventually([&] { return !processAlive(grandchild); }));
  (*child)->kill();  // after the reaping: nothing to do, nobody else hit
}

TEST(Child, WhatAnEndedChildLeftBehindIsKilled) {
  TempDir dir;
  auto child = Child::spawn(shell("sleep 1000 & echo $! > " + (dir / "gc").string() + "; exit 1"));
  ASSERT_TRUE(child.has_value());
  long grandchild = readPid(dir / "gc");
  auto out = (*child)->wait();
  EXPECT_EQ(out.description, "exit status 1");
  EXPECT_TRUE(eventually([&] { return !processAlive(grandchild); }));
  if (processAlive(grandchild)) ::kill(static_cast<pid_t>(grandchild), SIGKILL);
}

// A command that signals its own group, as wrappers do with kill 0, hits
// only its own tree; and signals that reach the keeper from anyone but the
// launcher leave it watching.
TEST(Child, SignalsToAGroupNeverEndTheKeeper) {
  TempDir dir;
  const std::string gc = (dir / "gc").string();
  auto interrupted = Child::spawn(shell("sleep 1000 & echo $! > " + gc + "; kill -INT 0; wait"));
  ASSERT_TRUE(interrupted.has_value()) << interrupted.error().message();
  long grandchild = readPid(gc);
  EXPECT_EQ((*interrupted)->wait().description, "signal: interrupt");
  // wait() returns once the keeper has ended the tree.
  EXPECT_FALSE(processAlive(grandchild));
  if (processAlive(grandchild)) ::kill(static_cast<pid_t>(grandchild), SIGKILL);

  fs::remove(gc);
  const std::string keeperFile = (dir / "keeper").string();
  auto child = Child::spawn(shell("echo $PPID > " + keeperFile + "; sleep 1000 & echo $! > " + gc + "; wait"));
  ASSERT_TRUE(child.has_value()) << child.error().message();
  const long keeper = readPid(keeperFile);
  grandchild = readPid(gc);
  for (const char* sig : {"INT", "HUP", "QUIT", "USR1", "USR2", "TERM", "ALRM"}) {
    SCOPED_TRACE(sig);
    // From another process: to the keeper's group and to the keeper itself.
    auto sender = Child::spawn(shell(fmt::format("kill -{0} -{1}; kill -{0} {1}", sig, keeper)));
    ASSERT_TRUE(sender.has_value());
    EXPECT_TRUE((*sender)->wait().success);
  }
  EXPECT_TRUE(processAlive(keeper));
  EXPECT_TRUE(processAlive((*child)->pid()));
  EXPECT_TRUE(processAlive(grandchild));
  (*child)->kill();
  EXPECT_EQ((*child)->wait().description, "signal: killed");
  EXPECT_FALSE(processAlive(grandchild));
}

// A fake service that starts one process in a session of its own and one
// double-forked, neither in its process group nor its child.
class Escapes : public ::testing::Test {
 protected:
  Escapes() { fake.setMode("npx", "escape", "escapes"); }

  Result<std::unique_ptr<Child>> spawn() const {
    return Child::spawn({(fake.bin() / "npx").string(), {"escape"}, {}, environmentWith({})});
  }
  std::vector<long> escaped() const {
    std::vector<long> pids;
    EXPECT_TRUE(eventually([&] { return (pids = fake.escaped("npx", "escape")).size() == 2; }));
    for (long pid : pids) EXPECT_TRUE(processAlive(pid)) << pid;
    return pids;
  }

  TempDir dir;
  FakeServices fake{dir.path()};
};

TEST_F(Escapes, AStopOrTheChildsOwnEndTakesEverythingItStarted) {
  struct Case {
    const char* name;
    void (*end)(Child&);
    const char* description;
  } cases[] = {
      {"stopped", [](Child& c) { c.kill(); }, "signal: killed"},
      {"ended by itself", [](Child& c) { ::kill(static_cast<pid_t>(c.pid()), SIGTERM); },
       "signal: terminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir / "escaped.npx.escape");
    auto child = spawn();
    ASSERT_TRUE(child.has_value()) << child.error().message();
    auto pids = escaped();
    c.end(**child);
    EXPECT_EQ((*child)->wait().description, c.description);
    // wait() returns only once they are gone.
    for (long pid : pids) EXPECT_FALSE(processAlive(pid)) << pid;
  }
}

TEST_F(Escapes, EverythingDiesWithTheThreadThatStartedIt) {
  // The same as when the launcher is killed by force: the keeper gets the
  // parent-death signal. Hence children must come from a thread that lives
  // as long as they are wanted.
  std::unique_ptr<Child> child;
  std::vector<long> pids;
  std::thread([&] {
    auto c = spawn();
    ASSERT_TRUE(c.has_value());
    child = std::move(*c);
    pids = escaped();
  }).join();
  ASSERT_TRUE(child);
  pids.push_back(child->pid());
  for (long pid : pids)
    EXPECT_TRUE(eventually([&] { return !processAlive(pid); })) << pid;
  child->kill();  // so a failure above still ends
  EXPECT_EQ(child->wait().description, "signal: killed");
}

// Where /proc has no children files the tree is found by the parent ids of
// /proc/*/stat: a stop, and the command's own end, still take everything.
TEST_F(Escapes, WithoutChildrenFilesTheTreeIsStillFound) {
  for (bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stopped" : "ended by itself");
    fs::remove(dir / "escaped.npx.escape");
    auto kept = posix::startKept({(fake.bin() / "npx").string(), {"escape"}, {}, environmentWith({})},
                                 {.childrenFiles = false});
    ASSERT_TRUE(kept.has_value()) << kept.error().message();
    auto pids = escaped();
    if (stop) {
      posix::stopKept(kept->keeper);
    } else {
      ::kill(kept->command, SIGTERM);
    }
    // The keeper reports and ends within the deadline, never loops on.
    int keeperStatus = 0;
    EXPECT_TRUE(eventually([&] { return ::waitpid(kept->keeper, &keeperStatus, WNOHANG) == kept->keeper; }));
    auto status = posix::readKeptStatus(kept->statusFd);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(posix::describeStatus(*status), stop ? "signal: killed" : "signal: terminated");
    pids.push_back(kept->command);
    for (long pid : pids) EXPECT_FALSE(processAlive(pid)) << pid;
    for (long pid : pids)
      if (processAlive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

}  // namespace
}  // namespace vl::platform
