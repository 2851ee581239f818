// Process entry: answers the command-line commands, or runs the control
// server until an interrupt or termination signal.

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/context.hpp"
#include "common/log.hpp"
#include "common/version.hpp"
#include "config/config.hpp"
#include "http/client/http_client.hpp"
#include "platform/detach.hpp"
#include "platform/platform.hpp"
#include "platform/proxy.hpp"
#include "server/server.hpp"
#include "sys/text.hpp"
#include "updater/updater.hpp"

namespace {

using vl::kVersion;

// How long the entry waits, after Stop, for the listener's task to finish
// before the process ends anyway.
constexpr auto kServerExitWait = std::chrono::seconds(5);

constexpr const char* kUsage =
    "Usage: velloran-launcher [command]\n"
    "\n"
    "Without a command the launcher serves its page and API on http://localhost:9900\n"
    "and opens the browser; Ctrl+C stops it.\n"
    "\n"
    "Commands:\n"
    "  version, -v, --version   print the version\n"
    "  check                    ask the update feed for a newer launcher\n"
    "  help, -h, --help         print this help\n"
    "\n"
    "Settings: config/settings.json in the application root (the directory of\n"
    "this executable), then the environment:\n"
    "  LAUNCHER_PORT            port of the local server (default 9900)\n"
    "  DOWNLOAD_SPEED_LIMIT     download limit in bytes per second (0: none)\n"
    "  ACESTEP_PATH             directory of the ACE-Step installation\n"
    "  HF_ENDPOINT              Hugging Face hub to download models from\n"
    "  HF_TOKEN                 access token for gated or private models on that hub\n"
    "  HTTP_PROXY, HTTPS_PROXY, NO_PROXY   proxy for outgoing requests\n";

// Asks the feed of the configured update host, as the running launcher would.
int checkForUpdates(const std::filesystem::path& appRoot) {
  vl::outf("Checking for updates...\n");
  auto cfg = vl::config::Load(appRoot);
  if (!cfg) vl::fatalf("Failed to load config: {}", cfg.error());
  vl::httpc::globalInit();
  vl::updater::Options opts;
  opts.updatePublicKey = cfg->UpdatePublicKey;
  auto updater = vl::updater::Updater::New(kVersion, cfg->UpdateFeedURL, cfg->AppRoot, opts);
  auto info = updater->CheckUpdate();
  if (!info) {
    vl::outf("Update check failed: {}\n", info.error());
    return 1;
  }
  if (!*info) {
    vl::outf("Current version is up to date\n");
    return 0;
  }
  vl::outf("Update available: {}\n", (*info)->Version);
  if (auto ok = updater->CheckInstallable(**info); !ok) vl::outf("{}\n", ok.error());
  if (!(*info)->ReleaseNotes.empty()) vl::outf("{}\n", (*info)->ReleaseNotes);
  return 0;
}

int handleCLICommand(const std::vector<std::string>& args, const std::filesystem::path& appRoot) {
  const std::string& cmd = args.front();
  if (cmd == "-v" || cmd == "version" || cmd == "--version") {
    vl::outf("Velloran Launcher v{}\n", kVersion);
    return 0;
  }
  if (cmd == "check") return checkForUpdates(appRoot);
  // Internal, for the Windows update script (cmd cannot wait for a process
  // id): "wait-exit <pid> <milliseconds> [handle]"; status 0 once the
  // process ended. The handle, inherited from the old launcher, is waited
  // on when usable: unlike the id it cannot name a later process.
  if (cmd == "wait-exit" && (args.size() == 3 || args.size() == 4)) {
    long pid = 0;
    long long ms = 0;
    auto [p1, e1] = std::from_chars(args[1].data(), args[1].data() + args[1].size(), pid);
    auto [p2, e2] = std::from_chars(args[2].data(), args[2].data() + args[2].size(), ms);
    if (e1 != std::errc() || e2 != std::errc() || p1 != args[1].data() + args[1].size() ||
        p2 != args[2].data() + args[2].size())
      return 2;
    if (args.size() == 4) {
      std::uintptr_t handle = 0;
      auto [p3, e3] = std::from_chars(args[3].data(), args[3].data() + args[3].size(), handle);
      if (e3 == std::errc() && p3 == args[3].data() + args[3].size())
        if (auto ended = vl::platform::waitInheritedProcess(handle, pid, std::chrono::milliseconds(ms)))
          return *ended ? 0 : 1;
    }
    return vl::platform::waitProcessEnd(pid, std::chrono::milliseconds(ms)) ? 0 : 1;
  }
  // Internal, for the update script: "wait-answer <url> <milliseconds>
  // [pid [version]]"; status 0 once the URL answers as that process or
  // that version, 1 when the time is up, 3 when the process (the new
  // launcher) ended first.
  if (cmd == "wait-answer" && args.size() >= 3 && args.size() <= 5) {
    long long ms = 0;
    long pid = 0;
    auto [p1, e1] = std::from_chars(args[2].data(), args[2].data() + args[2].size(), ms);
    if (e1 != std::errc() || p1 != args[2].data() + args[2].size()) return 2;
    if (args.size() >= 4) {
      auto [p2, e2] = std::from_chars(args[3].data(), args[3].data() + args[3].size(), pid);
      if (e2 != std::errc() || p2 != args[3].data() + args[3].size()) return 2;
    }
    const std::string version = args.size() == 5 ? args[4] : "";
    vl::httpc::globalInit();
    return static_cast<int>(vl::updater::waitForAnswer(args[1], std::chrono::milliseconds(ms), pid, version));
  }
  // Internal, for the Windows update script: "stop <exe> <milliseconds>"
  // stops a new launcher that never answered, before its backup goes back.
  if (cmd == "stop" && args.size() == 3) {
    long long ms = 0;
    auto [p1, e1] = std::from_chars(args[2].data(), args[2].data() + args[2].size(), ms);
    if (e1 != std::errc() || p1 != args[2].data() + args[2].size()) return 2;
    vl::platform::stopProgram(vl::sys::toPath(args[1]), std::chrono::milliseconds(ms));
    return 0;
  }
  if (cmd == "help" || cmd == "--help" || cmd == "-h") {
    vl::outf("{}", kUsage);
    return 0;
  }
  vl::outf("Unknown command: {}\n", cmd);
  return 1;
}

// Ends the process without running static destructors: download runs and
// other tasks may still be in flight and must not see torn-down globals.
[[noreturn]] void endProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that only the wait below receives them.
  vl::platform::blockTerminationSignals();
  vl::platform::useUtf8Console();

  auto exe = vl::platform::executablePath();
  if (!exe) vl::fatalf("Failed to get executable path: {}", exe.error());
  const std::filesystem::path appRoot = exe->parent_path();

  if (argc > 1) return handleCLICommand(vl::sys::commandArguments(argc, argv), appRoot);

  // Desktop sessions start with a soft limit of 1,024 descriptors, which
  // the server's connections and the downloads share.
  if (auto r = vl::platform::raiseDescriptorLimit(); !r)
    vl::logf("[Server] Cannot raise the descriptor limit: {}", r.error());

  auto cfg = vl::config::Load(appRoot);
  if (!cfg) vl::fatalf("Failed to load config: {}", cfg.error());

  // While this is the only thread, as libcurl asks.
  vl::httpc::globalInit();

  // One view of the system's proxy settings for the whole launcher.
  vl::server::Options serverOpts;
  serverOpts.systemProxy = std::make_shared<vl::platform::SystemProxy>();
  auto srv = vl::server::Server::New(*cfg, serverOpts);
  if (!srv) vl::fatalf("Failed to create server: {}", srv.error());
  vl::server::Server& server = **srv;

  vl::Signal serverDone;
  vl::Signal bannerShown;
  std::thread serverTask([&server, serverDone, bannerShown] {
    if (auto r = server.Start(); !r) {
      // Keep the console in order: the banner first, then the listener error.
      bannerShown.waitFor(kServerExitWait);
      vl::logf("Server error: {}", r.error());
      endProcess(1);
    }
    serverDone.fire();
  });

  const std::string url = fmt::format("http://localhost:{}", cfg->Port);
  vl::outf("Velloran Launcher running at {}\n", url);
  vl::outf("App root: {}\n", vl::sys::fromPath(appRoot));
  // The browser first: with detection on (Windows' default) naming the
  // proxy can wait seconds for the network's answer.
  const bool opened = vl::platform::openBrowser(url).has_value();
  vl::outf("Proxy: {}\n", vl::httpc::proxyInUse(serverOpts.systemProxy.get()));
  bannerShown.fire();
  if (!opened) vl::outf("Please open {} in your browser\n", url);

  // Signals stay blocked from here on: a second one during Stop stays
  // pending and is discarded when the process ends.
  vl::platform::waitForTerminationSignal();
  vl::outf("\nShutting down...\n");
  server.Stop();

  if (serverDone.waitFor(kServerExitWait)) {
    serverTask.join();
  } else {
    serverTask.detach();
  }
  vl::platform::terminationHandled();
  endProcess(0);
}
