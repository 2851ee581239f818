#include "platform/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>

extern char** environ;

namespace vl::platform {

namespace {

std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// What the child reports through the error pipe when it cannot exec.
enum Stage : int { kStageStdin = 1, kStageChdir, kStageExec };
struct ChildFailure {
  int stage;
  int err;
};

// Between fork and exec only async-signal-safe calls are allowed.
[[noreturn]] void reportAndExit(int fd, Stage stage) {
  ChildFailure f{stage, errno};
  ssize_t n;
  do {
    n = ::write(fd, &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  ::_exit(127);
}

void closeRange(unsigned first, unsigned last, unsigned fallbackLimit) {
  if (first > last) return;
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, first, last, 0) == 0) return;
#endif
  for (unsigned fd = first; fd <= last && fd < fallbackLimit; ++fd) ::close(static_cast<int>(fd));
}

std::string describe(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* d = ::sigdescr_np(WTERMSIG(status));
    std::string name = d != nullptr ? d : "signal " + std::to_string(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    std::string out = "signal: " + name;
    if (WCOREDUMP(status)) out += " (core dumped)";
    return out;
  }
  return "unknown status " + std::to_string(status);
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
  // Everything the child needs is prepared here: after fork it may not
  // allocate.
  std::vector<std::string> argv{cmd.program};
  argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
  std::vector<std::string> envp = cmd.env;
  auto cargv = cStrings(argv);
  auto cenvp = cStrings(envp);
  const std::string dir = cmd.dir.string();
  struct rlimit rl {};
  unsigned fdLimit = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < fdLimit)
    fdLimit = static_cast<unsigned>(rl.rlim_cur);
  const pid_t parent = ::getpid();

  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return fail(systemError("pipe", "", errno));

  const pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return fail(systemError("fork", cmd.program, err));
  }
  if (pid == 0) {
    // A group of its own, so the whole tree can be killed at once.
    ::setpgid(0, 0);
    // Die with the launcher; if it is already gone, do not start at all.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    // The launcher blocks and ignores signals a fresh program expects.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD}) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    int nul = ::open("/dev/null", O_RDONLY);
    if (nul < 0) reportAndExit(errPipe[1], kStageStdin);
    if (nul != STDIN_FILENO) {
      if (::dup2(nul, STDIN_FILENO) < 0) reportAndExit(errPipe[1], kStageStdin);
      ::close(nul);
    }
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) reportAndExit(errPipe[1], kStageChdir);
    if (cmd.stdoutFd >= 0 && ::dup2(cmd.stdoutFd, STDOUT_FILENO) < 0) reportAndExit(errPipe[1], kStageExec);
    if (cmd.stderrFd >= 0 && ::dup2(cmd.stderrFd, STDERR_FILENO) < 0) reportAndExit(errPipe[1], kStageExec);
    // Only the three standard streams reach the program (the error pipe
    // closes itself on exec).
    const unsigned keep = static_cast<unsigned>(errPipe[1]);
    closeRange(3, keep - 1, fdLimit);
    closeRange(keep + 1, ~0U, fdLimit);
    ::execve(cargv[0], cargv.data(), cenvp.data());
    reportAndExit(errPipe[1], kStageExec);
  }

  ::close(errPipe[1]);
  // Also from this side, so the group exists when spawn returns whatever
  // the child's progress; fails harmlessly once it has exec'd.
  ::setpgid(pid, pid);
  ChildFailure f{};
  std::size_t got = 0;
  while (got < sizeof f) {
    ssize_t n = ::read(errPipe[0], reinterpret_cast<char*>(&f) + got, sizeof f - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(errPipe[0]);

  if (got > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (got < sizeof f) return fail("exec {}: child failed before exec", cmd.program);
    switch (f.stage) {
      case kStageStdin:
        return fail(systemError("open", "/dev/null", f.err));
      case kStageChdir:
        return fail(systemError("chdir", dir, f.err));
      default:
        return fail(systemError("exec", cmd.program, f.err));
    }
  }

  std::unique_ptr<Child> c(new Child());
  c->pid_ = pid;
  return c;
}

Child::~Child() {
  if (pid_ <= 0) return;
  std::lock_guard lock(mu_);
  if (reaped_) return;
  ::kill(-static_cast<pid_t>(pid_), SIGKILL);
  ::kill(static_cast<pid_t>(pid_), SIGKILL);
  int status = 0;
  while (::waitpid(static_cast<pid_t>(pid_), &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

ChildExit Child::wait() {
  const auto pid = static_cast<pid_t>(pid_);
  // Wait without reaping: while the child is a zombie its id cannot be
  // reused, so kill() and the group kill below cannot reach a stranger.
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  const int waitErr = rc < 0 ? errno : 0;

  std::lock_guard lock(mu_);
  if (reaped_) return {false, "wait: already reaped"};
  // What the child started must not outlive it: a grandchild would keep
  // the service's port.
  ::kill(-pid, SIGKILL);
  if (waitErr != 0) {
    reaped_ = true;
    return {false, systemError("wait", "", waitErr).message()};
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      reaped_ = true;
      return {false, systemError("wait", "", errno).message()};
    }
  }
  reaped_ = true;
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0, describe(status)};
}

void Child::kill() {
  std::lock_guard lock(mu_);
  if (reaped_ || pid_ <= 0) return;
  ::kill(-static_cast<pid_t>(pid_), SIGKILL);
  // In case the child left its group.
  ::kill(static_cast<pid_t>(pid_), SIGKILL);
}

}  // namespace vl::platform
