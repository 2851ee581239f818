#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/child.hpp"
#include "platform/platform.hpp"
#include "platform/posix/spawn.hpp"

namespace vl::platform {

namespace {

std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

char pathListSeparator() { return ':'; }

std::pair<std::string, std::vector<std::string>> postInstallCommand(
    const std::string& program, const std::vector<std::string>& args) {
  return {program, args};
}

Result<ProcessResult> runCapture(const std::string& program, const std::vector<std::string>& args,
                                 const std::filesystem::path& cwd,
                                 const std::vector<std::string>& env) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp = environmentWith(env);
  auto cargv = cStrings(argv);
  auto cenvp = cStrings(envp);

  int fds[2];
  // Close-on-exec so children started by other threads never hold our pipe.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(systemError("pipe", "", errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix::closeAllAbove2(actions);
  posix_spawnattr_t attr;
  posix::initSpawnAttr(attr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, cargv.data(), cenvp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    // Either the program or the working directory is missing; name both.
    if (!cwd.empty() && rc == ENOENT && !std::filesystem::is_directory(cwd))
      return fail(systemError("chdir", cwd.string(), rc));
    return fail(systemError("exec", program, rc));
  }

  ProcessResult result;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(systemError("wait", program, errno));
  }
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exitCode = 128 + WTERMSIG(status);  // the shell's convention
  } else {
    result.exitCode = -1;
  }
  return result;
}

}  // namespace vl::platform
