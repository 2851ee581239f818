// What the manager learns of a service beyond its exit: the lines it wrote
// (kept in a bounded ring, each also handed on) and when its port answers.
// The service is a real script in the place of the embedded interpreter.

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/child.hpp"
#include "process/manager.hpp"
#include "support/support.hpp"

namespace vl::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vl::test::eventually;
using vl::test::TempDir;

class ServiceLog : public ::testing::Test {
 protected:
  // The script runs as the ACE-Step API's interpreter, in `engine`.
  void script(const std::string& body) {
    const fs::path exe = engine / "python_embeded" / "python.exe";
    fs::create_directories(exe.parent_path());
    std::ofstream(exe) << "#!/bin/sh\n" << body;
    fs::permissions(exe, fs::perms::owner_all);
  }
  void make(std::size_t logLines) {
    Options o;
    o.restartDelays = {1h};
    o.logLines = logLines;
    o.readyPollInterval = 20ms;
    o.print = [](std::string_view) {};
    o.onLog = [this](const std::string& key, const LogLine& l) {
      std::lock_guard lock(mu);
      heard.push_back(key + " " + l.stream + " " + l.line);
    };
    o.onState = [this](const std::string& key, const std::string& state) {
      // A slow listener: the child has ended before "starting" is heard.
      if (state == "starting" && slowStartingListener) {
        eventually([&] { return !mgr->GetStatus()[key]; }, 10s);
      }
      std::lock_guard lock(mu);
      // The ring holds the last words before a failure is announced.
      if (state == "failed") linesAtFailure = mgr->GetLogs(key).size();
      states.push_back(key + " " + state);
    };
    mgr = Manager::NewManager(root.string(), std::move(o));
  }
  std::vector<std::string> statesSeen() {
    std::lock_guard lock(mu);
    return states;
  }

  TempDir tmp;
  fs::path root = tmp / "root";
  fs::path engine = root / "engine";
  std::mutex mu;
  std::vector<std::string> heard, states;
  std::size_t linesAtFailure = 0;
  bool slowStartingListener = false;
  std::unique_ptr<Manager> mgr;
};

TEST_F(ServiceLog, OutputLinesReachTheBoundedRingAndTheListenerThenTheFailure) {
  script("for i in 1 2 3 4 5 6 7; do echo \"out $i\"; done\n"
         "echo 'err: no model' >&2\n"
         "printf 'last words without a line feed'\n"
         "exit 3\n");
  slowStartingListener = true;
  make(4);
  ASSERT_TRUE(mgr->StartACEStepAPI(engine.string(), vl::test::freePort()));
  ASSERT_TRUE(eventually([&] { return statesSeen().size() == 2; }, 30s));
  EXPECT_EQ(statesSeen(), (std::vector<std::string>{"acestep-api starting", "acestep-api failed"}));

  auto lines = mgr->GetLogs("acestep-api");
  std::vector<std::string> got;
  for (const auto& l : lines) got.push_back(l.stream + " " + l.line);
  // The last four; stdout and stderr each in order, then how it ended.
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "launcher exited with error: exit status 3");
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"launcher exited with error: exit status 3", "stderr err: no model",
                                           "stdout last words without a line feed", "stdout out 7"}));
  EXPECT_EQ(linesAtFailure, 4u);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(heard.size(), 10u);
    EXPECT_EQ(std::count(heard.begin(), heard.end(), "acestep-api stdout out 1"), 1);
  }
  // The lines outlive the stop, for the page to show why.
  mgr->StopAll();
  EXPECT_EQ(mgr->GetLogs("acestep-api").size(), 4u);
  EXPECT_TRUE(mgr->GetLogs("ui-frontend").empty());
}

TEST_F(ServiceLog, StartingUntilThePortAcceptsThenReady) {
  const int port = vl::test::freePort();
  const fs::path go = tmp / "go";
  // Listens once the test says so: no timing in the test.
  script("while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done\n"
         "exec python3 -c 'import socket,sys,time\n"
         "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
         "s.bind((\"127.0.0.1\", int(sys.argv[1].split(\"=\")[1]))); s.listen()\n"
         "time.sleep(300)' \"$2\"\n");
  make(10);
  ASSERT_TRUE(mgr->StartACEStepAPI(engine.string(), port));
  EXPECT_EQ(mgr->GetStates(), (std::map<std::string, std::string>{{"acestep-api", "starting"}}));
  EXPECT_EQ(statesSeen(), (std::vector<std::string>{"acestep-api starting"}));

  std::ofstream(go.string()) << "";
  ASSERT_TRUE(eventually([&] { return statesSeen().size() == 2; }, 30s));
  EXPECT_EQ(statesSeen().back(), "acestep-api ready");
  EXPECT_EQ(mgr->GetStates(), (std::map<std::string, std::string>{{"acestep-api", "ready"}}));
  EXPECT_TRUE(portAccepts(port));
  mgr->StopAll();
  EXPECT_TRUE(mgr->GetStates().empty());
  EXPECT_TRUE(eventually([&] { return !portAccepts(port); }, 30s));
}

// Another program on the service's port (one left from an earlier run)
// answers too; the service is ready only once its own tree listens there
// (here a child of the service's script, not the script itself).
TEST_F(ServiceLog, AForeignListenerOnThePortDoesNotMakeItReady) {
  const int port = vl::test::freePort();
  const fs::path go = tmp / "go";
  auto foreign = platform::Child::spawn(
      {VL_RESOURCE_SERVER_EXE, {"--root", tmp.path().string(), "--port", std::to_string(port)}, {},
       platform::environmentWith({})});
  ASSERT_TRUE(foreign.has_value()) << foreign.error().message();
  ASSERT_TRUE(eventually([&] { return portAccepts(port); }));
  script("while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done\n"
         "python3 -c 'import socket,sys,time\n"
         "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
         "s.bind((\"127.0.0.1\", int(sys.argv[1].split(\"=\")[1]))); s.listen()\n"
         "time.sleep(300)' \"$2\" &\n"
         "wait\n");
  make(10);
  ASSERT_TRUE(mgr->StartACEStepAPI(engine.string(), port));
  // Many polls' worth: the foreign listener never counts.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(mgr->GetStates(), (std::map<std::string, std::string>{{"acestep-api", "starting"}}));

  (*foreign)->kill();
  (void)(*foreign)->wait();
  std::ofstream(go.string()) << "";
  ASSERT_TRUE(eventually([&] { return statesSeen().size() == 2; }, 30s));
  EXPECT_EQ(statesSeen().back(), "acestep-api ready");
}

}  // namespace
}  // namespace vl::process
