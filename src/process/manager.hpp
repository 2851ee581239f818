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
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "platform/child.hpp"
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
};

class Manager {
 public:
  static std::unique_ptr<Manager> NewManager(std::filesystem::path appRoot, Options opts = {});
  // Stops every child and waits for the watch tasks.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  Result<void> StartACEStepAPI(const std::filesystem::path& dir, int port);
  Result<void> StartUIBackend(const std::filesystem::path& dir, int port);
  Result<void> StartUIFrontend(const std::filesystem::path& dir, int port);

  // Kills every running child with its group and empties the table.
  void StopAll();
  // StopAll, then waits until every child and whatever it started are gone.
  void StopAllAndWait();
  // Key -> running, for the services started since the last StopAll.
  std::map<std::string, bool> GetStatus();

 private:
  Manager(std::filesystem::path appRoot, Options opts);

  Result<void> start(const std::string& key, const std::string& name,
                     const std::string& failPrefix, platform::ChildCommand command);
  // The watch task of one service: waits for its child, reports the end,
  // and restarts it after a failure while the backoff allows.
  void monitorProcess(std::string key, std::shared_ptr<platform::Child> child);
  Result<void> startWatch(const std::string& key, std::shared_ptr<platform::Child> child);
  void print(std::string_view line) const;

  struct Watch {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::map<std::string, ProcessInfo> processes;
  std::mutex mu;  // guards processes and watches_; never held by a child wait
  std::filesystem::path appRoot;

  Options opts_;
  std::vector<Watch> watches_;
  // Declared last: destroyed first, after the destructor stopped the children.
  Spawner spawner_;
};

}  // namespace vl::process
