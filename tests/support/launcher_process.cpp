/*
 * Spawns a program with its output sent to files, tracks it until it is reaped, and finds
 * unrelated processes through /proc. The members share status_, which stays empty until waitpid
 * has collected the child; running() depends on it, so no signal goes to a pid the system may have
 * reused. Both kill and wait fill it.
 */
#include "support/launcher_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <thread>

#include <gtest/gtest.h>

#include "support/support.hpp"

extern char** environ;

namespace vl::test {
namespace {

// The result points into the strings of v, so v must stay alive and unchanged until posix_spawn
// returns. The closing null ends the array, as argv and envp require.
std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Proxy names match in either case, as both "http_proxy" and "HTTP_PROXY" are in use; the other
// two must match exactly.
bool dropped(const std::string& entry) {
  std::string name = entry.substr(0, entry.find('='));
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.ends_with("_proxy") || name == "LAUNCHER_PORT" || name == "BROWSER";
}

}  // namespace

LauncherProcess::LauncherProcess(const std::filesystem::path& exe,
                                 const std::vector<std::string>& args,
                                 const std::filesystem::path& outDir,
                                 const std::vector<std::string>& env, bool appendLogs)
    : out_(outDir / "stdout.txt"), err_(outDir / "stderr.txt") {
  std::vector<std::string> argv{exe.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!dropped(*e)) envs.emplace_back(*e);
  }
  // Added after the filter, so a test can still pass its own BROWSER or proxy.
  envs.insert(envs.end(), env.begin(), env.end());
  auto cArgv = pointers(argv);
  auto cEnv = pointers(envs);

  const int mode = O_WRONLY | O_CREAT | (appendLogs ? O_APPEND : O_TRUNC);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), mode, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), mode, 0644);
  // The test's own sockets and files stay with the test.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  int rc = posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, cArgv.data(), cEnv.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    ADD_FAILURE() << "spawn failed: " << rc;
    // Makes running() false and wait() return at once, so later calls never signal a process that
    // was not started.
    pid_ = -1;
  }
}

LauncherProcess::~LauncherProcess() {
  if (running()) kill(SIGKILL);
}

std::string LauncherProcess::out() const { return readFile(out_); }
std::string LauncherProcess::err() const { return readFile(err_); }

void LauncherProcess::signal(int sig) const {
  if (running()) ::kill(pid_, sig);
}

// Blocks until the child has ended, so a signal it ignores would hang here; signal() followed by
// wait() has a time limit.
void LauncherProcess::kill(int sig) {
  if (!running()) return;
  ::kill(pid_, sig);
  int st = 0;
  ::waitpid(pid_, &st, 0);
  status_ = st;
}

std::optional<int> LauncherProcess::wait(std::chrono::steady_clock::duration limit) {
  if (pid_ <= 0) return std::nullopt;
  bool ended = eventually(
      [&] {
        // A child can be reaped only once, so a repeated wait answers from the stored status.
        if (status_) return true;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
        status_ = st;
        return true;
      },
      limit);
  // status_ holds the raw wait status: on Linux, exit code 3 is stored as 768 and decoded back to
  // 3.
  if (!ended || !WIFEXITED(*status_)) return std::nullopt;
  return WEXITSTATUS(*status_);
}

bool LauncherProcess::waitForOutput(const std::string& text) const {
  return eventually([&] { return out().find(text) != std::string::npos; });
}

std::vector<pid_t> processesRunning(const std::filesystem::path& exe) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code rec;
    // A process may vanish during the scan or deny access to its link; the error code makes it
    // skipped instead of throwing.
    std::filesystem::path target = std::filesystem::read_symlink(e.path() / "exe", rec);
    if (!rec && target == exe) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

ProcessReaper::~ProcessReaper() {
  for (pid_t p : processesRunning(exe)) ::kill(p, SIGKILL);
}

}  // namespace vl::test
