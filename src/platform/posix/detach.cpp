#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/detach.hpp"
#include "platform/posix/spawn.hpp"

extern char** environ;

namespace vl::platform {

namespace {

// One word for the shell, whatever the path holds.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace

std::string updateScriptName() { return "update.sh"; }

std::string updateScriptText(const std::filesystem::path& newExe, const std::filesystem::path& exe,
                             const std::filesystem::path& backup, std::chrono::seconds delay) {
  const std::string n = shellQuote(newExe.string());
  const std::string e = shellQuote(exe.string());
  const std::string b = shellQuote(backup.string());
  // The new launcher gets a session of its own where setsid exists; the
  // script's own session already keeps it apart from the old terminal.
  return fmt::format(
      "#!/bin/sh\n"
      "sleep {0}\n"
      "if mv -f -- {1} {2}; then\n"
      "    rm -f -- {3}\n"
      "    if command -v setsid >/dev/null 2>&1; then\n"
      "        setsid {2} </dev/null &\n"
      "    else\n"
      "        {2} </dev/null &\n"
      "    fi\n"
      "else\n"
      "    echo \"Update failed, restoring backup...\"\n"
      "    mv -f -- {3} {2}\n"
      "fi\n"
      "rm -f -- \"$0\"\n",
      delay.count(), n, e, b);
}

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
