#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/detach.hpp"
#include "platform/posix/spawn.hpp"

extern char** environ;

namespace vl::platform {

Result<void> startDetachedScript(const std::filesystem::path& script) {
  std::string sh = "/bin/sh";
  std::string path = script.string();
  char* argv[] = {sh.data(), path.data(), nullptr};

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
  int rc = posix_spawn(&pid, sh.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(systemError("exec", sh, rc));
  return {};
}

void exitProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace vl::platform
