#pragma once

// The launcher executable run as a real child process, its standard output
// and error in files.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vl::test {

class LauncherProcess {
 public:
  // Starts `exe` with `args`; output goes to outDir/stdout.txt and
  // stderr.txt (appended to when `appendLogs`, else written anew). The
  // environment is this process's without LAUNCHER_PORT, BROWSER and proxy
  // variables (the launcher must reach local servers directly), plus `env`.
  LauncherProcess(const std::filesystem::path& exe, const std::vector<std::string>& args,
                  const std::filesystem::path& outDir, const std::vector<std::string>& env = {},
                  bool appendLogs = false);
  // Kills the child unless it has been reaped.
  ~LauncherProcess();
  LauncherProcess(const LauncherProcess&) = delete;
  LauncherProcess& operator=(const LauncherProcess&) = delete;

  bool running() const { return pid_ > 0 && !status_; }
  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  void signal(int sig) const;
  // Sends the signal and reaps the child.
  void kill(int sig);

  // Exit status, or nullopt when it did not end within the limit (or was
  // killed by a signal).
  std::optional<int> wait(std::chrono::steady_clock::duration limit = std::chrono::seconds(30));
  // Waits until standard output contains `text`.
  bool waitForOutput(const std::string& text) const;

 private:
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Processes whose executable is `exe`: a launcher restarted by its update
// script is no child of the test, so it is found by its executable.
std::vector<pid_t> processesRunning(const std::filesystem::path& exe);

// Kills every process running `exe` when it goes out of scope, so that a
// restarted launcher does not outlive its test whatever happens.
struct ProcessReaper {
  std::filesystem::path exe;
  ~ProcessReaper();
};

}  // namespace vl::test
