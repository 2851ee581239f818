#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

#include "platform/platform.hpp"
#include "platform/posix/spawn.hpp"

extern char** environ;

namespace vl::platform {

Result<void> openBrowser(const std::string& url) {
  // BROWSER names the user's choice (with optional arguments); otherwise
  // the desktop's opener.
  std::vector<std::string> argv;
  if (const char* b = std::getenv("BROWSER"); b != nullptr && *b != '\0') {
    std::istringstream words(b);
    for (std::string w; words >> w;) argv.push_back(w);
  }
  if (argv.empty()) {
#if defined(__APPLE__)
    argv.push_back("open");
#else
    argv.push_back("xdg-open");
#endif
  }
  argv.push_back(url);

  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  posix_spawnattr_t attr;
  if (int rc = posix::initSpawnAttr(attr); rc != 0) return fail(systemError("exec", argv[0], rc));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix::closeAllAbove2(actions);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(systemError("exec", argv[0], rc));

  // Not waited for by the caller; a detached reaper keeps it from
  // lingering as a zombie.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace vl::platform
