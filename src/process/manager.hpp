#pragma once

// The application's three services as supervised child processes: started
// under fixed keys, watched until they end, restarted after a failure,
// stopped all at once together with everything they started.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "platform/child.hpp"
#include "platform/output.hpp"
#include "platform/proxy.hpp"
#include "process/service_log.hpp"
#include "process/spawner.hpp"

namespace vl::process {

using namespace std::chrono_literals;

struct Options {
  // Pauses before the first, second, third ... restart after a failure
  // exit; once they are used up the service is given up.
  std::vector<std::chrono::milliseconds> restartDelays{5s, 10s, 20s};
  // A run at least this long counts as healthy: the restarts start over.
  std::chrono::milliseconds stableRun = 60s;
  // Where the "[Process]" and "Stopping" lines go: standard output.
  std::function<void(std::string_view)> print;
  // Lines of each service's output kept for GetLogs; each also goes to
  // the console and, on the reader's thread, to onLog.
  std::size_t logLines = 1000;
  std::function<void(const std::string& key, const LogLine&)> onLog;
  // How often a starting service's port is tried; onState hears each
  // "starting", "ready" and "failed" (a stopped service leaves the table).
  std::chrono::milliseconds readyPollInterval{250};
  std::function<void(const std::string& key, const std::string& state)> onState;
  // The system's proxy settings, passed on to the services as variables.
  std::shared_ptr<platform::SystemProxy> systemProxy;
};

// The command of a child and the running process.
struct Command {
  platform::ChildCommand command;
  std::shared_ptr<platform::Child> process;
};

// One managed child.
struct ProcessInfo {
  std::string Name;
  Command Cmd;
  CancelFunc Cancel;  // ends the child and a pending restart
  bool Running = false;

  Context lifetime;            // cancelled by Cancel
  CancelFunc endLifetime;      // cancels lifetime alone
  Clock::time_point started;   // of the current run
  std::size_t restarts = 0;    // in a row, since the last healthy run
  int port = 0;                // where the service answers once ready
  std::string state;           // "starting", "ready", "failed"
};

class Manager {
 public:
  static std::unique_ptr<Manager> NewManager(std::filesystem::path appRoot, Options opts = {});
  // Stops every child and waits for the watch tasks.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // A start whose `ctx` has ended starts nothing (a stop has cancelled the
  // launch it belongs to); a failure to start is also put in the
  // service's log, for the page.
  Result<void> StartACEStepAPI(const std::filesystem::path& dir, int port, const Context& ctx = {});
  Result<void> StartUIBackend(const std::filesystem::path& dir, int port, const Context& ctx = {});
  Result<void> StartUIFrontend(const std::filesystem::path& dir, int port, const Context& ctx = {});

  // Kills every running child with its group and empties the table.
  void StopAll();
  // StopAll, then waits until every child and whatever it started are gone,
  // at most `limit` when given; false when something was still there.
  bool StopAllAndWait(std::optional<Clock::duration> limit = std::nullopt);
  // Key -> running, for the services started since the last StopAll.
  std::map<std::string, bool> GetStatus();
  // Key -> state, for the same services.
  std::map<std::string, std::string> GetStates();
  // The last lines of a service's output, oldest first; they outlive
  // StopAll, so a failure can still be read.
  std::vector<LogLine> GetLogs(const std::string& key);

 private:
  Manager(std::filesystem::path appRoot, Options opts);

  // The launcher's environment with the proxy variables and `overrides`.
  std::vector<std::string> serviceEnvironment(std::vector<std::string> overrides) const;
  Result<void> start(const std::string& key, const std::string& name,
                     const std::string& failPrefix, platform::ChildCommand command, int port,
                     const Context& ctx);
  // `announced` fires once "starting" has been told: the watch and the
  // readiness tasks wait for it, so no later state is told before it.
  Result<void> startLocked(const std::string& key, const std::string& name,
                           const std::string& failPrefix, platform::ChildCommand command, int port,
                           const Context& ctx, Signal announced);
  // The launcher's own word in the service's log (stream "launcher"):
  // into its ring and through onLog, so the page's log view shows it.
  // Never under mu.
  void tell(const std::string& key, const std::string& text);
  // Says which program holds the port of a service about to start, if
  // any; without mu (it calls onLog).
  void reportPortHolder(const std::string& key, int port);
  // Starts the command with its output captured into the service's ring
  // (the console's streams when capture is not available). Under mu.
  Result<std::shared_ptr<platform::Child>> spawnCaptured(const std::string& key,
                                                        const platform::ChildCommand& command,
                                                        std::unique_ptr<platform::OutputCapture>& output);
  // Tries the port of the service's current child until the child's own
  // tree listens there, the child changes or the entry is cancelled. Under mu.
  Result<void> startReadiness(const std::string& key, std::shared_ptr<platform::Child> child,
                              Signal announced);
  // Runs onState; never under mu.
  void notifyState(const std::string& key, const std::string& state) const;
  // The watch task of one service: waits for its child, reports the end,
  // and restarts it after a failure while the backoff allows.
  void monitorProcess(std::string key, std::shared_ptr<platform::Child> child,
                      std::unique_ptr<platform::OutputCapture> output, Signal announced);
  void watchReadiness(std::string key, std::shared_ptr<platform::Child> child, Context lifetime,
                      Signal announced);
  Result<void> startWatch(const std::string& key, std::shared_ptr<platform::Child> child,
                          std::unique_ptr<platform::OutputCapture> output, Signal announced);
  Result<void> startThread(std::function<void()> fn);
  void print(std::string_view line) const;

  struct Watch {
    std::thread thread;
    Signal done;
  };

  std::map<std::string, ProcessInfo> processes;
  std::mutex mu;  // guards processes and watches_; never held by a child wait
  std::filesystem::path appRoot;

  Options opts_;
  std::vector<Watch> watches_;
  std::map<std::string, std::shared_ptr<LogRing>> logs_;  // guarded by mu
  // Declared last: destroyed first, after the destructor stopped the children.
  Spawner spawner_;
};

}  // namespace vl::process
