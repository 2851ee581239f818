// The services on Windows as users have them: a Node-like folder holding an
// extensionless `npx` shell script beside npx.cmd, a `uv.exe`, and the
// embedded interpreter, all stand-ins (vl-fake-service.exe) under a root
// whose name holds non-ASCII letters, blanks and cmd's own characters.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/child.hpp"
#include "platform/platform.hpp"
#include "platform/ports.hpp"
#include "process/service_log.hpp"
#include "process/manager.hpp"
#include "support/support.hpp"
#include "sys/text.hpp"

namespace vl::platform {
BOOL WINAPI onConsoleEvent(DWORD type);  // windows/signals.cpp: what the console calls
}

namespace vl::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vl::test::eventually;

struct Call {
  std::string program, args, cwd, port;
  DWORD pid = 0;
};

bool alive(DWORD pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return false;
  const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}

class WindowsServices : public ::testing::Test {
 protected:
  void SetUp() override {
    auto self = platform::executablePath();
    ASSERT_TRUE(self) << self.error().message();
    const fs::path fake = self->parent_path() / "vl-fake-service.exe";
    ASSERT_TRUE(fs::exists(fake)) << sys::fromPath(fake);
    fs::create_directories(node);
    fs::create_directories(records);
    for (auto d : {"engine", "app/backend", "app/frontend"}) fs::create_directories(root / d);
    // The script Node ships for other systems must never be what runs.
    vl::test::writeFile(node / "npx", "#!/bin/sh\nexec node npx-cli.js \"$@\"\n");
    vl::test::writeFile(node / "npx.cmd", "@\"%~dp0fake-service.exe\" --as npx %*\r\n");
    fs::copy_file(fake, node / "fake-service.exe");
    fs::copy_file(fake, node / "uv.exe");
    oldPath = sys::environmentVariable("PATH").value_or("");
    SetEnvironmentVariableW(L"PATH", sys::toWide(sys::fromPath(node) + ";" + oldPath).c_str());
    SetEnvironmentVariableW(L"VL_FAKE_DIR", records.wstring().c_str());
    SetEnvironmentVariableW(L"PORT", L"5555");
    this->fake = fake;
  }
  void TearDown() override {
    mgr.reset();
    SetEnvironmentVariableW(L"PATH", sys::toWide(oldPath).c_str());
    SetEnvironmentVariableW(L"VL_FAKE_DIR", nullptr);
    SetEnvironmentVariableW(L"PORT", nullptr);
  }

  void make() {
    Options o;
    o.restartDelays = {1h};
    o.print = [this](std::string_view s) {
      std::lock_guard lock(mu);
      printed.emplace_back(s);
    };
    mgr = Manager::NewManager(root, std::move(o));
  }
  void embeddedPython() {
    fs::create_directories(root / "engine" / "python_embeded");
    fs::copy_file(fake, root / "engine" / "python_embeded" / "python.exe");
  }
  void mode(const std::string& program, const std::string& firstArg, const std::string& m) {
    vl::test::writeFile(records / ("mode." + program + "." + firstArg), m);
  }
  std::vector<Call> calls() {
    std::vector<Call> out;
    std::ifstream in(records / "calls.log");
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> f;
      std::istringstream fields(line);
      for (std::string x; std::getline(fields, x, '|');) f.push_back(x);
      if (f.size() == 5) out.push_back({f[0], f[1], f[2], f[3], static_cast<DWORD>(std::stoul(f[4]))});
    }
    return out;
  }
  bool logged(const std::string& key, const std::string& stream, const std::string& text) {
    auto lines = mgr->GetLogs(key);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const LogLine& l) { return l.stream == stream && l.line == text; });
  }
  bool wasPrinted(const std::string& line) {
    std::lock_guard lock(mu);
    return std::find(printed.begin(), printed.end(), line) != printed.end();
  }

  vl::test::TempDir tmp;
  fs::path root = tmp.path() / sys::toPath("Jörg 音乐 & (x)");
  fs::path node = root / "node";
  fs::path records = tmp.path() / "records";
  fs::path fake;
  std::string oldPath;
  std::mutex mu;
  std::vector<std::string> printed;
  std::unique_ptr<Manager> mgr;
};

TEST_F(WindowsServices, LaunchStatusLogsAndStopLeaveNothingRunning) {
  embeddedPython();
  mode("npx", "tsx", "grandchild");
  make();
  ASSERT_TRUE(mgr->StartACEStepAPI(root / "engine", 8001));
  ASSERT_TRUE(mgr->StartUIBackend(root / "app" / "backend", 3001));
  ASSERT_TRUE(mgr->StartUIFrontend(root / "app" / "frontend", 3000));
  ASSERT_TRUE(eventually([&] { return calls().size() == 3; })) << calls().size();
  ASSERT_TRUE(eventually([&] { return fs::exists(records / "grandchild.npx.tsx"); }));

  struct Want {
    std::string program, args, dir, port;
  } const want[] = {
      {"python", "acestep/api_server.py --port=8001", "engine", "5555"},
      {"npx", "tsx src/index.ts", "app\\backend", "3001"},
      {"npx", "vite --port 3000 --host 0.0.0.0", "app\\frontend", "5555"},
  };
  auto got = calls();
  for (const auto& w : want) {
    SCOPED_TRACE(w.args);
    auto it = std::find_if(got.begin(), got.end(), [&](const Call& c) { return c.args == w.args; });
    ASSERT_NE(it, got.end());
    EXPECT_EQ(it->program, w.program);
    EXPECT_EQ(sys::toPath(it->cwd), root / sys::toPath(w.dir));
    EXPECT_EQ(it->port, w.port);
  }
  EXPECT_EQ(mgr->GetStatus(),
            (std::map<std::string, bool>{{"acestep-api", true}, {"ui-backend", true}, {"ui-frontend", true}}));

  // Both streams of every service reach its log, through cmd for npx too.
  EXPECT_TRUE(eventually([&] {
    return logged("acestep-api", "stdout", "hello from python acestep/api_server.py") &&
           logged("acestep-api", "stderr", "warning from python") &&
           logged("ui-backend", "stdout", "hello from npx tsx") &&
           logged("ui-backend", "stderr", "warning from npx") &&
           logged("ui-frontend", "stdout", "hello from npx vite");
  }));

  std::vector<DWORD> pids;
  for (const auto& c : got) pids.push_back(c.pid);
  pids.push_back(static_cast<DWORD>(std::stoul(vl::test::readFile(records / "grandchild.npx.tsx"))));
  for (DWORD pid : pids) EXPECT_TRUE(alive(pid)) << pid;
  mgr->StopAll();
  EXPECT_TRUE(mgr->GetStatus().empty());
  // Nothing is left: not the services, not cmd, not what they started.
  for (DWORD pid : pids) EXPECT_TRUE(eventually([&] { return !alive(pid); })) << pid;
  EXPECT_TRUE(logged("ui-backend", "stdout", "hello from npx tsx"));  // the log outlives the stop
}

TEST_F(WindowsServices, EndsAreReportedAfterTheirLastWords) {
  // No embedded interpreter: uv.exe from PATH.
  mode("uv", "run", "exit1");
  mode("npx", "vite", "exit0");
  make();
  ASSERT_TRUE(mgr->StartACEStepAPI(root / "engine", 8001));
  ASSERT_TRUE(mgr->StartUIFrontend(root / "app" / "frontend", 3000));
  ASSERT_TRUE(eventually([&] { return wasPrinted("[Process] acestep-api exited with error: exit status 1\n"); }));
  // Ending by itself is a failure too, whatever its status.
  ASSERT_TRUE(eventually([&] { return wasPrinted("[Process] ui-frontend exited with error: exit status 0\n"); }));
  EXPECT_TRUE(logged("ui-frontend", "launcher", "exited with error: exit status 0"));
  EXPECT_TRUE(logged("acestep-api", "stdout", "hello from uv run"));
  EXPECT_TRUE(logged("acestep-api", "stderr", "warning from uv"));
  EXPECT_TRUE(logged("ui-frontend", "stdout", "hello from npx vite"));
  auto got = calls();
  ASSERT_EQ(got.size(), 2u);
  for (const auto& c : got)
    if (c.program == "uv") EXPECT_EQ(c.args, "run acestep-api --port=8001");
  EXPECT_EQ(mgr->GetStatus(), (std::map<std::string, bool>{{"acestep-api", false}, {"ui-frontend", false}}));
}

// Ctrl+C in the launcher's console reaches the launcher alone: it stops
// the services in order, none has heard the event, none is reported failed.
TEST_F(WindowsServices, CtrlCReachesTheLauncherAlone) {
  // A console of its own (a test run may have none), before the services
  // start, as the launcher has one.
  FreeConsole();
  if (!AllocConsole()) {
    DWORD e = GetLastError();
    FAIL() << "no console: " << e;
  }
  embeddedPython();
  make();
  ASSERT_TRUE(mgr->StartACEStepAPI(root / "engine", 8001));
  ASSERT_TRUE(mgr->StartUIBackend(root / "app" / "backend", 3001));
  ASSERT_TRUE(mgr->StartUIFrontend(root / "app" / "frontend", 3000));
  ASSERT_TRUE(eventually([&] { return calls().size() == 3; })) << calls().size();

  platform::blockTerminationSignals();
  std::atomic<bool> heard = false;
  std::thread waiter([&] {
    platform::waitForTerminationSignal();
    heard = true;
  });
  // To every process attached to this console, as a key press would be.
  const bool sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  const DWORD sendError = GetLastError();
  const bool got = sent && eventually([&] { return heard.load(); });
  if (!got) platform::onConsoleEvent(CTRL_C_EVENT);  // let the waiter go
  waiter.join();
  ASSERT_TRUE(sent) << sendError;
  ASSERT_TRUE(got) << "the console did not deliver Ctrl+C";

  for (const auto& c : calls()) EXPECT_TRUE(alive(c.pid)) << c.program << " " << c.args;
  mgr->StopAll();
  for (auto key : {"acestep-api", "ui-backend", "ui-frontend"})
    EXPECT_TRUE(wasPrinted(fmt::format("Stopping {}...\n", key))) << key;
  std::lock_guard lock(mu);
  for (const auto& line : printed) EXPECT_EQ(line.find("exited with error"), std::string::npos) << line;
  for (const auto& e : fs::directory_iterator(records))
    EXPECT_FALSE(e.path().filename().string().starts_with("console.")) << e.path().filename();
}

// A program on a service's port is reported before the service starts,
// named with its process id where the system's table gives one (Wine's
// leaves the owner out); the service starts all the same.
TEST_F(WindowsServices, APortInUseIsReported) {
  const int port = vl::test::freePort();
  auto holder = platform::Child::spawn(
      {sys::fromPath(node / "fake-service.exe"), {"--as", "listener", std::to_string(port)}, {},
       platform::environmentWith({})});
  ASSERT_TRUE(holder.has_value()) << holder.error().message();
  ASSERT_TRUE(eventually([&] { return portAccepts(port); }));
  auto found = platform::portHolder(port);
  ASSERT_TRUE(found.has_value());
  if (found->pid != 0) {
    EXPECT_EQ(found->pid, (*holder)->pid());
    EXPECT_EQ(found->program, "fake-service.exe");
  }
  make();
  ASSERT_TRUE(mgr->StartUIFrontend(root / "app" / "frontend", port));
  const std::string text = platform::portInUseMessage(port, *found);
  EXPECT_TRUE(wasPrinted(fmt::format("[Process] ui-frontend: {}\n", text))) << [&] {
    std::lock_guard lock(mu);
    return fmt::format("{}", fmt::join(printed, ""));
  }();
  EXPECT_TRUE(logged("ui-frontend", "launcher", text));
  EXPECT_TRUE(eventually([&] { return calls().size() == 1; }));
}

}  // namespace
}  // namespace vl::process
