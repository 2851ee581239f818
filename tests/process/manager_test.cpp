/*
 * Drives a process::Manager through starting, watching, restarting and stopping services, with
 * fake programs on the PATH that record their arguments, directory, PORT and pid. A test builds
 * its manager with make(), which sends the console lines to Printed, and chooses with setMode how
 * a fake's next run behaves, so that call must come before the run it is meant for. The manager
 * works in the background: tests wait for a printed line or a recorded call before they look at
 * its state. Real processes and signals are involved, so some tests also kill what a failure would
 * leave running.
 */
#include "process/manager.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/child.hpp"
#include "process/service_log.hpp"
#include "support/fake_services.hpp"
#include "support/support.hpp"

namespace vl::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vl::test::eventually;
using vl::test::FakeCall;
using vl::test::FakeServices;
using vl::test::processAlive;
using vl::test::TempDir;

// The manager's console lines, in order.
class Printed {
 public:
  // The callback keeps a pointer to this object, so it must outlive the manager. It can be called
  // from the manager's own threads while the test reads, hence the lock.
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view s) {
      std::lock_guard lock(mu_);
      // Copies the text, as a string_view is only good during the call.
      lines_.emplace_back(s);
    };
  }
  // Hands out a copy, so a test can walk through it while the manager goes on printing.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Compares whole lines, the newline included, and is content with more than the wanted number.
  // Gives false when the time of eventually runs out.
  bool waitFor(const std::string& line, std::size_t times = 1) const {
    return eventually([&] {
      auto l = lines();
      return static_cast<std::size_t>(std::count(l.begin(), l.end(), line)) >= times;
    });
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The services run in these directories, and a start in a missing one fails.
    for (auto d : {"engine", "app/backend", "app/frontend"}) fs::create_directories(root / d);
    // The services must not simply inherit the launcher's PORT.
    ::setenv("PORT", "5555", 1);
  }
  void TearDown() override {
    // The manager goes first, while the environment, the fakes and the printed lines it uses are
    // still there.
    mgr.reset();
    ::unsetenv("PORT");
  }

  // Replaces any print callback in the options. If a manager exists, the new one is built before
  // the old one is destroyed, so a test that wants them one after the other resets mgr itself.
  void make(Options o = {}) {
    o.print = printed.sink();
    mgr = Manager::NewManager(root.string(), std::move(o));
  }
  // Restarts that never come within a test, unless a test wants them.
  static Options noRestart() {
    // One delay, far longer than any test: a failed service gets its restart planned but stays
    // down while the test looks at it.
    Options o;
    o.restartDelays = {1h};
    return o;
  }

  std::string dir(const char* rel) const { return (root / rel).string(); }
  // With symbolic links resolved, for comparing with the directory a child reports: the temporary
  // folder may itself be reached through a link.
  std::string real(const char* rel) const { return fs::canonical(root / rel).string(); }

  // Gives back whatever was recorded when n calls are there or the time is up, so the result can
  // be shorter or longer than n. Callers check the size or use at(), which throws on a missing
  // call.
  std::vector<FakeCall> waitCalls(const std::string& program, const std::string& firstArg,
                                  std::size_t n) const {
    std::vector<FakeCall> c;
    eventually([&] { return (c = fakes.callsOf(program, firstArg)).size() >= n; });
    return c;
  }

  // The order matters: fakes and root are built from tmp, and as members are destroyed in reverse,
  // mgr goes before the objects it uses.
  TempDir tmp;
  FakeServices fakes{tmp / "fake"};
  fs::path root = tmp / "root";
  Printed printed;
  std::unique_ptr<Manager> mgr;
};

TEST_F(ManagerTest, StartsEachServiceWithItsCommandDirectoryAndPort) {
  make(noRestart());
  ASSERT_TRUE(mgr->StartACEStepAPI(dir("engine"), 8001));
  ASSERT_TRUE(mgr->StartUIBackend(dir("app/backend"), 3001));
  ASSERT_TRUE(mgr->StartUIFrontend(dir("app/frontend"), 3000));

  // Only the backend is told its port through PORT, so it alone sees 3001. The other two get
  // theirs as an argument and keep the launcher's 5555.
  struct Want {
    const char* program;
    const char* firstArg;
    const char* args;
    const char* cwd;
    const char* port;
  } wants[] = {
      {"uv", "run", "run acestep-api --port=8001", "engine", "5555"},
      {"npx", "tsx", "tsx src/index.ts", "app/backend", "3001"},
      {"npx", "vite", "vite --port 3000 --host 0.0.0.0", "app/frontend", "5555"},
  };
  for (const auto& w : wants) {
    auto calls = waitCalls(w.program, w.firstArg, 1);
    ASSERT_EQ(calls.size(), 1u) << w.args;
    EXPECT_EQ(calls[0].args, w.args);
    EXPECT_EQ(calls[0].cwd, real(w.cwd)) << w.args;
    EXPECT_EQ(calls[0].port, w.port) << w.args;
    // A service must not read from the launcher's own input.
    EXPECT_EQ(calls[0].stdinTarget, "/dev/null") << w.args;
  }
  // Compares the whole map, so an entry too many fails as well.
  EXPECT_EQ(mgr->GetStatus(), (std::map<std::string, bool>{
                                  {"acestep-api", true}, {"ui-backend", true}, {"ui-frontend", true}}));

  // With the embedded interpreter, in a directory named by the caller.
  mgr->StopAll();
  // The services were stopped just before, because a second acestep-api would be refused while the
  // first one runs.
  fs::create_directories(root / "custom");
  fakes.addEmbeddedPython(root / "custom");
  ASSERT_TRUE(mgr->StartACEStepAPI(dir("custom"), 8001));
  // The same call as before now runs python.exe and not uv: the interpreter found in the given
  // directory decides the command.
  auto calls = waitCalls("python.exe", "acestep/api_server.py", 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, "acestep/api_server.py --port=8001");
  EXPECT_EQ(calls[0].cwd, real("custom"));
  EXPECT_EQ(calls[0].port, "5555");
}

// A program already listening on a service's port is named on the console
// and in the service's log (and so on the page); the service is started
// all the same. A free port says nothing.
TEST_F(ManagerTest, APortInUseIsReportedWithItsHolder) {
  const int port = vl::test::freePort();
  // A separate program holds the port, so that the name and PID in the message are not those of
  // the test itself.
  auto holder = platform::Child::spawn(
      {VL_RESOURCE_SERVER_EXE, {"--root", tmp.path().string(), "--port", std::to_string(port)}, {},
       platform::environmentWith({})});
  ASSERT_TRUE(holder.has_value()) << holder.error().message();
  // The holder needs a moment to listen. A start before that would find the port free and report
  // nothing.
  ASSERT_TRUE(eventually([&] { return portAccepts(port); }));

  std::mutex mu;
  std::vector<LogLine> heard;
  Options o = noRestart();
  // Called by the manager for each log line of any service; only the launcher's own lines for the
  // frontend are of interest, not what the service prints.
  o.onLog = [&](const std::string& key, const LogLine& l) {
    std::lock_guard lock(mu);
    if (key == "ui-frontend" && l.stream == "launcher") heard.push_back(l);
  };
  make(std::move(o));
  ASSERT_TRUE(mgr->StartUIFrontend(dir("app/frontend"), port));
  const std::string text = fmt::format("port {} is already in use by velloran-resource-server (PID {})",
                                       port, (*holder)->pid());
  EXPECT_TRUE(printed.waitFor(fmt::format("[Process] ui-frontend: {}\n", text)));
  auto logs = mgr->GetLogs("ui-frontend");
  ASSERT_FALSE(logs.empty());
  // The first line of the log: the warning comes before anything the service says.
  EXPECT_EQ(logs.front().stream, "launcher");
  EXPECT_EQ(logs.front().line, text);
  {
    std::lock_guard lock(mu);
    // Exactly once, so the page does not show the warning twice.
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard.front().line, text);
  }
  EXPECT_EQ(waitCalls("npx", "vite", 1).size(), 1u);

  ASSERT_TRUE(mgr->StartUIBackend(dir("app/backend"), vl::test::freePort()));
  // Waits until the backend has really started, so that the missing port line below is not just
  // one that has yet to come.
  EXPECT_EQ(waitCalls("npx", "tsx", 1).size(), 1u);
  for (const auto& l : printed.lines()) EXPECT_EQ(l.find("ui-backend: port"), std::string::npos) << l;
}

TEST_F(ManagerTest, StartingARunningServiceAgainFails) {
  make(noRestart());
  ASSERT_TRUE(mgr->StartUIFrontend(dir("app/frontend"), 3000));
  auto again = mgr->StartUIFrontend(dir("app/frontend"), 3000);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "ui-frontend already running");
  auto first = waitCalls("npx", "vite", 1);
  // Something that must not happen cannot be waited for. The pause gives a wrongly started second
  // copy time to record itself.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fakes.callsOf("npx", "vite").size(), 1u);
  EXPECT_EQ(mgr->GetStatus(), (std::map<std::string, bool>{{"ui-frontend", true}}));
}

TEST_F(ManagerTest, StartFailuresAreWrappedAndLeaveNoEntry) {
  make(noRestart());
  auto noDir = mgr->StartUIFrontend(dir("app/missing"), 3000);
  ASSERT_FALSE(noDir.has_value());
  EXPECT_EQ(noDir.error().message(),
            "failed to start UI frontend: chdir " + dir("app/missing") + ": No such file or directory");
  // The wrapped error stays reachable behind the new message.
  ASSERT_NE(noDir.error().cause(), nullptr);

  TempDir empty;
  // Copied at once, because the pointer from getenv need not survive the setenv that follows.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", empty.path().c_str(), 1);
  // Both starts fail because PATH holds one empty folder. Their results are checked only after
  // PATH is back, as an ASSERT that returned earlier would leave it broken for later tests.
  auto noNpx = mgr->StartUIBackend(dir("app/backend"), 3001);
  auto noUv = mgr->StartACEStepAPI(dir("engine"), 8001);
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(noNpx.has_value());
  EXPECT_EQ(noNpx.error().message(),
            "failed to start UI backend: exec: \"npx\": executable file not found in $PATH");
  ASSERT_FALSE(noUv.has_value());
  EXPECT_TRUE(noUv.error().message().starts_with("failed to start ACE-Step API: ")) << noUv.error().message();
  // None of the three failed starts left an entry, unlike a service that started and then ended,
  // which stays in the table as false.
  EXPECT_TRUE(mgr->GetStatus().empty());

  // The reasons are in each service's log view too, as the launcher's word.
  for (const auto& [key, error] : {std::pair{"ui-frontend", noDir.error().message()},
                                   std::pair{"ui-backend", noNpx.error().message()},
                                   std::pair{"acestep-api", noUv.error().message()}}) {
    auto logs = mgr->GetLogs(key);
    // Exactly one line: the full error, also for a service that has no entry in the status table.
    ASSERT_EQ(logs.size(), 1u) << key;
    EXPECT_EQ(logs[0].stream, "launcher") << key;
    EXPECT_EQ(logs[0].line, error) << key;
  }
}

// Whatever ends a service that the launcher did not stop (its own exit,
// even with status 0, or a signal from outside such as the out-of-memory
// killer's) is a failure: said with its status or signal on the console
// and in the service's log view, announced "failed", and restarted.
TEST_F(ManagerTest, AnEndTheLauncherDidNotAskForIsAFailureAndRestarts) {
  struct Case {
    const char* mode;
    int signal;  // sent from outside to the running service; 0: none
    const char* description;
  } cases[] = {
      {"exit0", 0, "exit status 0"},
      {"exit1", 0, "exit status 1"},
      {"run", SIGKILL, "signal: killed"},
      {"run", SIGTERM, "signal: terminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    std::mutex mu;
    std::vector<std::string> states;
    Options o;
    // One delay allows one restart in a row. The "exit" modes fail a second time and end there,
    // while a killed "run" stays up after its restart.
    o.restartDelays = {20ms};
    o.onState = [&](const std::string& key, const std::string& state) {
      std::lock_guard lock(mu);
      states.push_back(key + " " + state);
    };
    make(o);
    fakes.setMode("npx", "tsx", c.mode);
    // The records of earlier cases stay, so each case counts from here. The first case starts at 0
    // and makes two runs, so the second case finds its first run at index 2.
    const auto before = fakes.callsOf("npx", "tsx").size();
    ASSERT_TRUE(mgr->StartUIBackend(dir("app/backend"), 3001));
    const long first = waitCalls("npx", "tsx", before + 1).at(before).pid;
    // Sent straight to the process and not through the manager, which therefore has to treat it as
    // a failure.
    if (c.signal != 0) ::kill(static_cast<pid_t>(first), c.signal);

    const std::string line = fmt::format("[Process] ui-backend exited with error: {}\n", c.description);
    ASSERT_TRUE(printed.waitFor(line));
    ASSERT_TRUE(printed.waitFor("[Process] Attempting to restart ui-backend...\n"));
    EXPECT_EQ(waitCalls("npx", "tsx", before + 2).size(), before + 2);
    {
      std::lock_guard lock(mu);
      // At least three, because a second failure adds more. Index 0 belongs to the first start;
      // the next two are the failure and the restart, in that order.
      ASSERT_GE(states.size(), 3u);
      EXPECT_EQ(states[1], "ui-backend failed");
      EXPECT_EQ(states[2], "ui-backend starting");
    }
    std::vector<std::string> said;
    for (const auto& l : mgr->GetLogs("ui-backend"))
      if (l.stream == "launcher") said.push_back(l.line);
    // The service's own output is left out above, and a second failure can add lines, so only the
    // first two are compared.
    ASSERT_GE(said.size(), 2u);
    EXPECT_EQ(said[0], fmt::format("exited with error: {}", c.description));
    EXPECT_EQ(said[1], "Attempting to restart...");
    // The callback refers to mu and states, which end with this pass of the loop, so the manager
    // has to go before them.
    mgr.reset();
  }
}

TEST_F(ManagerTest, AnEndedServiceCanStartAgain) {
  make(noRestart());
  fakes.setMode("npx", "tsx", "exit1");
  ASSERT_TRUE(mgr->StartUIBackend(dir("app/backend"), 3001));
  ASSERT_TRUE(printed.waitFor("[Process] ui-backend exited with error: exit status 1\n"));
  // The entry stays, with false: the service is known but not running.
  EXPECT_EQ(mgr->GetStatus(), (std::map<std::string, bool>{{"ui-backend", false}}));

  // A later start makes a new child (and drops the pending restart).
  fakes.setMode("npx", "tsx", "run");
  // Accepted at once, although the planned restart is still an hour away.
  ASSERT_TRUE(mgr->StartUIBackend(dir("app/backend"), 3001));
  auto calls = waitCalls("npx", "tsx", 2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].pid, calls[1].pid);
  EXPECT_EQ(mgr->GetStatus(), (std::map<std::string, bool>{{"ui-backend", true}}));
  mgr.reset();  // must not wait for the dropped restart
}

TEST_F(ManagerTest, StopAllKillsTheRunningOnesSilently) {
  make(noRestart());
  // One service ends by itself, to show that StopAll announces only those still running.
  fakes.setMode("npx", "tsx", "exit0");
  ASSERT_TRUE(mgr->StartACEStepAPI(dir("engine"), 8001));
  ASSERT_TRUE(mgr->StartUIBackend(dir("app/backend"), 3001));
  ASSERT_TRUE(mgr->StartUIFrontend(dir("app/frontend"), 3000));
  ASSERT_TRUE(printed.waitFor("[Process] ui-backend exited with error: exit status 0\n"));
  // The pids are read before the stop, and waiting for the records also makes sure both programs
  // are really up when they are killed.
  const long api = waitCalls("uv", "run", 1).at(0).pid;
  const long frontend = waitCalls("npx", "vite", 1).at(0).pid;

  mgr->StopAll();
  EXPECT_TRUE(mgr->GetStatus().empty());
  auto lines = printed.lines();
  // One line for the backend's own end and one for each of the two stopped.
  ASSERT_EQ(lines.size(), 3u);
  // A set, because the order in which the services are stopped is not part of what is tested.
  EXPECT_EQ(std::set<std::string>(lines.begin() + 1, lines.end()),
            (std::set<std::string>{"Stopping acestep-api...\n", "Stopping ui-frontend...\n"}));
  EXPECT_TRUE(eventually([&] { return !processAlive(api) && !processAlive(frontend); }));
  // Their watch tasks see them gone from the table and say nothing.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(printed.lines().size(), 3u);
}

TEST_F(ManagerTest, WhatAServiceStartedGoesWithIt) {
  make(noRestart());
  // The backend starts a child and stays; the frontend starts one and exits with status 1. One
  // test thus covers both ways a service can leave a child behind.
  fakes.setMode("npx", "tsx", "grandchild");
  fakes.setMode("npx", "vite", "orphan1");
  ASSERT_TRUE(mgr->StartUIBackend(dir("app/backend"), 3001));
  ASSERT_TRUE(mgr->StartUIFrontend(dir("app/frontend"), 3000));
  long backend = waitCalls("npx", "tsx", 1).at(0).pid;
  long backendChild = 0, frontendChild = 0;
  // The pid of a grandchild is 0 until the fake has recorded it, so both must be above 0 before
  // anything is checked.
  ASSERT_TRUE(eventually([&] {
    backendChild = fakes.grandchild("npx", "tsx");
    frontendChild = fakes.grandchild("npx", "vite");
    return backendChild > 0 && frontendChild > 0;
  }));

  // Ended by itself: what it left running is killed, so its port is free.
  ASSERT_TRUE(printed.waitFor("[Process] ui-frontend exited with error: exit status 1\n"));
  EXPECT_TRUE(eventually([&] { return !processAlive(frontendChild); }));

  // Stopped: the service and its child.
  ASSERT_TRUE(processAlive(backendChild));
  // The check just before shows that the backend's child outlived the frontend's end, so its death
  // can be put down to this call.
  mgr->StopAll();
  EXPECT_TRUE(eventually([&] { return !processAlive(backend) && !processAlive(backendChild); }));
  // Only acts when the checks above failed, so that no stray process outlives the test.
  for (long pid : {backendChild, frontendChild})
    if (processAlive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

// A wrapper that interrupts its own process group (kill -INT 0) ends only
// itself: the keeper stays, reports it and takes what it left.
TEST_F(ManagerTest, AServiceInterruptingItsGroupLeavesNothingAndIsReported) {
  make(noRestart());
  fakes.setMode("npx", "tsx", "interrupt");
  ASSERT_TRUE(mgr->StartUIBackend(dir("app/backend"), 3001));
  long grandchild = 0;
  ASSERT_TRUE(eventually([&] { return (grandchild = fakes.grandchild("npx", "tsx")) > 0; }));
  ASSERT_TRUE(printed.waitFor("[Process] ui-backend exited with error: signal: interrupt\n"));
  // Checked without waiting, unlike in the test above: by the time the end is printed, what the
  // service left must already be gone.
  EXPECT_FALSE(processAlive(grandchild));
  EXPECT_FALSE(processAlive(waitCalls("npx", "tsx", 1).at(0).pid));
  EXPECT_EQ(mgr->GetStatus(), (std::map<std::string, bool>{{"ui-backend", false}}));
  // GetStatus says only that the service is not running; GetStates also tells that it failed.
  EXPECT_EQ(mgr->GetStates(), (std::map<std::string, std::string>{{"ui-backend", "failed"}}));
  if (processAlive(grandchild)) ::kill(static_cast<pid_t>(grandchild), SIGKILL);
}

TEST_F(ManagerTest, AFailedServiceIsRestartedWithTheSameCommand) {
  Options o;
  // The pause leaves time to switch the fake to "run" between the first failure and the restart.
  o.restartDelays = {50ms};
  make(o);
  fakes.setMode("npx", "tsx", "exit1");
  ASSERT_TRUE(mgr->StartUIBackend(dir("app/backend"), 3001));
  ASSERT_TRUE(printed.waitFor("[Process] ui-backend exited with error: exit status 1\n"));
  fakes.setMode("npx", "tsx", "run");  // the next run succeeds
  ASSERT_TRUE(printed.waitFor("[Process] Attempting to restart ui-backend...\n"));

  auto calls = waitCalls("npx", "tsx", 2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].args, calls[0].args);
  EXPECT_EQ(calls[1].cwd, calls[0].cwd);
  EXPECT_EQ(calls[1].port, "3001");
  // The restart is announced before the new child is in the table, so the status can lag behind
  // the printed line.
  EXPECT_TRUE(eventually([&] { return mgr->GetStatus()["ui-backend"]; }));

  // The restarted child is managed like the first: StopAll ends it.
  mgr->StopAll();
  EXPECT_TRUE(eventually([&] { return !processAlive(calls[1].pid); }));
  // The last line is the stop itself: the end that StopAll caused is not reported as a failure.
  EXPECT_EQ(printed.lines().back(), "Stopping ui-backend...\n");
}

TEST_F(ManagerTest, RestartsBackOffAndGiveUp) {
  Options o;
  // Three delays mean three restarts in a row, with the pause before each taken from the list in
  // turn.
  o.restartDelays = {100ms, 200ms, 400ms};
  make(o);
  fakes.setMode("npx", "vite", "exit1");
  ASSERT_TRUE(mgr->StartUIFrontend(dir("app/frontend"), 3000));
  ASSERT_TRUE(printed.waitFor("[Process] ui-frontend keeps failing, giving up\n"));

  const std::string failed = "[Process] ui-frontend exited with error: exit status 1\n";
  const std::string retry = "[Process] Attempting to restart ui-frontend...\n";
  // The complete output: four failures, a retry after each of the first three, and the last line
  // where a fourth retry would have been.
  EXPECT_EQ(printed.lines(), (std::vector<std::string>{
                                 failed, retry, failed, retry, failed, retry, failed,
                                 "[Process] ui-frontend keeps failing, giving up\n"}));
  auto calls = fakes.callsOf("npx", "vite");
  ASSERT_EQ(calls.size(), 4u);
  for (std::size_t i = 1; i < calls.size(); ++i) {
    // Measured from start to start, so it includes the run itself and can only be longer than the
    // delay. Restart 1 must come 100 ms or more after the first run, restart 2 200 ms, restart 3
    // 400 ms.
    const auto pause = std::chrono::nanoseconds(calls[i].startNs - calls[i - 1].startNs);
    EXPECT_GE(pause, o.restartDelays[i - 1]) << "restart " << i;
  }
  EXPECT_EQ(mgr->GetStatus(), (std::map<std::string, bool>{{"ui-frontend", false}}));
}

TEST_F(ManagerTest, AHealthyRunResetsTheCountAndStopAllEndsTheRetries) {
  Options o;
  o.restartDelays = {20ms};  // one restart in a row only ...
  o.stableRun = 0ms;         // ... but every run counts as healthy
  make(o);
  fakes.setMode("uv", "run", "exit1");
  ASSERT_TRUE(mgr->StartACEStepAPI(dir("engine"), 8001));
  // With a single delay the manager would give up after the second failure. Reaching four restarts
  // shows that the count went back to zero each time.
  ASSERT_TRUE(printed.waitFor("[Process] Attempting to restart acestep-api...\n", 4));

  mgr->StopAll();
  // Both counts are taken after StopAll has returned, so what is added later was caused by a retry
  // that survived it.
  const auto runs = fakes.callsOf("uv", "run").size();
  const auto lines = printed.lines().size();
  std::this_thread::sleep_for(500ms);  // many times the pause
  EXPECT_LE(fakes.callsOf("uv", "run").size(), runs + 1);  // one may have been starting
  auto after = printed.lines();
  // Looks only at the lines printed since the stop, by skipping the number counted above.
  EXPECT_EQ(std::count(after.begin() + static_cast<long>(lines), after.end(),
                       "[Process] Attempting to restart acestep-api...\n"),
            0);
  for (const auto& l : after) EXPECT_EQ(l.find("giving up"), std::string::npos) << l;
  EXPECT_TRUE(mgr->GetStatus().empty());
}

// On Linux a parent-death signal is tied to the thread that made the child, not to the whole
// process. A service bound in that way to the asking thread would die as soon as that thread
// ended.
TEST_F(ManagerTest, ChildrenOutliveTheThreadThatAskedForThem) {
  make(noRestart());
  // Requests arrive on short-lived threads.
  std::thread([&] { ASSERT_TRUE(mgr->StartUIFrontend(dir("app/frontend"), 3000)); }).join();
  const long pid = waitCalls("npx", "vite", 1).at(0).pid;
  // Leaves time for a signal set off by the thread's end to arrive before the service is checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(processAlive(pid));
  EXPECT_EQ(mgr->GetStatus(), (std::map<std::string, bool>{{"ui-frontend", true}}));
}

}  // namespace
}  // namespace vl::process
