#include "platform/child.hpp"

#include "platform/posix/keeper.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

extern char** environ;

namespace vl::platform {

namespace {

std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The parent id in /proc/<pid>/stat (after the state, which follows the
// last ')': the command name may hold any character); 0 when unknown.
long parentOf(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 4 >= line.size()) return 0;
  return std::strtol(line.c_str() + close + 4, nullptr, 10);
}

}  // namespace

Result<std::string> lookPath(const std::string& file, const std::optional<std::string>& searchPath) {
  if (file.find('/') != std::string::npos) return file;
  const char* path = std::getenv("PATH");
  std::string list = searchPath ? *searchPath : path != nullptr ? path : "";
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string dir = list.substr(start, end - start);
    // An empty entry would mean the current directory; a service is never
    // meant to be found there.
    if (!dir.empty()) {
      std::string candidate = dir + "/" + file;
      if (isExecutableFile(candidate)) return candidate;
    }
    start = end + 1;
  }
  return fail("exec: \"{}\": executable file not found in $PATH", file);
}

std::vector<std::string> environmentWith(const std::vector<std::string>& overrides) {
  std::vector<std::string> out;
  std::map<std::string, std::size_t> index;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    index[nameOf(entry)] = out.size();
    out.push_back(std::move(entry));
  }
  for (const auto& entry : overrides) {
    auto name = nameOf(entry);
    if (auto it = index.find(name); it != index.end()) {
      out[it->second] = entry;
    } else {
      index[name] = out.size();
      out.push_back(entry);
    }
  }
  return out;
}

Result<std::unique_ptr<Child>> Child::spawn(const ChildCommand& cmd) {
  auto kept = posix::startKept(cmd);
  if (!kept) return fail(kept.error());
  std::unique_ptr<Child> c(new Child());
  c->pid_ = kept->command;
  c->keeper_ = kept->keeper;
  c->statusFd_ = kept->statusFd;
  return c;
}

Child::~Child() {
  if (keeper_ <= 0) return;
  std::lock_guard lock(mu_);
  if (reaped_) return;
  posix::stopKept(static_cast<pid_t>(keeper_));
  int status = 0;
  while (::waitpid(static_cast<pid_t>(keeper_), &status, 0) < 0 && errno == EINTR) {
  }
  ::close(statusFd_);
  reaped_ = true;
}

ChildExit Child::wait() {
  const auto keeper = static_cast<pid_t>(keeper_);
  // Wait without reaping: while the keeper is a zombie its id cannot be
  // reused, so kill() cannot reach a stranger. The keeper ends only after
  // the command and everything it started are gone.
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(keeper), &info, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  const int waitErr = rc < 0 ? errno : 0;

  std::lock_guard lock(mu_);
  if (reaped_) return {false, "wait: already reaped"};
  const auto status = posix::readKeptStatus(statusFd_);
  reaped_ = true;
  if (waitErr != 0) return {false, systemError("wait", "", waitErr).message()};
  int keeperStatus = 0;
  while (::waitpid(keeper, &keeperStatus, 0) < 0) {
    if (errno != EINTR) return {false, systemError("wait", "", errno).message()};
  }
  if (!status) return {false, "keeper ended: " + posix::describeStatus(keeperStatus)};
  return {WIFEXITED(*status) && WEXITSTATUS(*status) == 0, posix::describeStatus(*status)};
}

bool Child::owns(long pid) const {
  // The keeper is the subreaper of the whole tree: every process the
  // command started has it among its ancestors, and nothing else does.
  for (int depth = 0; pid > 1 && depth < 4096; ++depth) {
    if (pid == keeper_) return true;
    pid = parentOf(pid);
  }
  return false;
}

void Child::kill() {
  std::lock_guard lock(mu_);
  if (reaped_ || keeper_ <= 0) return;
  posix::stopKept(static_cast<pid_t>(keeper_));
}

}  // namespace vl::platform
