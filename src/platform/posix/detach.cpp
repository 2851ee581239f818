#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/child.hpp"
#include "platform/detach.hpp"
#include "platform/posix/spawn.hpp"

namespace vl::platform {

Result<void> startDetachedScript(const std::filesystem::path& script,
                                 const std::vector<std::string>& env) {
  std::string sh = "/bin/sh";
  std::string path = script.string();
  char* argv[] = {sh.data(), path.data(), nullptr};
  std::vector<std::string> entries = environmentWith(env);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Whatever else is open (a listening socket above all) must not outlive
  // the launcher in the script: the new launcher binds the same port.
  posix::closeAllAbove2(actions);
  posix_spawnattr_t attr;
  posix::initSpawnAttr(attr);
  short flags = 0;
  posix_spawnattr_getflags(&attr, &flags);
  // A session of its own: no terminal hang-up or group signal aimed at the
  // launcher reaches the script.
  posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSID));

  pid_t pid = 0;
  int rc = posix_spawn(&pid, sh.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(systemError("exec", sh, rc));
  return {};
}

long currentProcessId() { return static_cast<long>(::getpid()); }

namespace {

// A zombie has ended; only its parent has not collected it yet.
bool running(long pid) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(") ");
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

}  // namespace

bool waitProcessEnd(long pid, std::chrono::milliseconds timeout, std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

std::optional<bool> waitInheritedProcess(std::uintptr_t, long, std::chrono::milliseconds) { return std::nullopt; }

int stopProgram(const std::filesystem::path&, std::chrono::milliseconds) { return 0; }

void exitProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace vl::platform
