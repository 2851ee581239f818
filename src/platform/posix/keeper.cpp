#include "platform/posix/keeper.hpp"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

namespace vl::platform::posix {

namespace {

// Between fork and exec, in the keeper and in the command, only
// async-signal-safe calls are allowed: no allocation, no stdio, no locks.

// What the keeper and the command report on the start pipe.
enum Kind : int { kCommandPid = 1, kFailure };
enum Stage : int { kStageStdin = 1, kStageChdir, kStageExec, kStageFork };
struct Message {
  int kind;
  int a;  // the command's pid, or the failed stage
  int b;  // errno of the failure
};

// The most processes one pass of the tree kill handles; more are caught by
// the next pass.
constexpr int kMaxTree = 4096;
// Passes (10 ms apart) that find no process to kill, while children are
// left, before a stop gives up on them.
constexpr int kMaxBlindPasses = 300;

void send(int fd, Message m) {
  ssize_t n;
  do {
    n = ::write(fd, &m, sizeof m);
  } while (n < 0 && errno == EINTR);
}

[[noreturn]] void reportAndExit(int fd, Stage stage) {
  send(fd, {kFailure, stage, errno});
  ::_exit(127);
}

void closeRange(unsigned first, unsigned last, unsigned fallbackLimit) {
  if (first > last) return;
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, first, last, 0) == 0) return;
#endif
  for (unsigned fd = first; fd <= last && fd < fallbackLimit; ++fd) ::close(static_cast<int>(fd));
}

// Closes every descriptor above 2 except those in `keep` (-1 entries ignored).
template <std::size_t N>
void closeAllBut(int (&keep)[N], unsigned fdLimit) {
  std::sort(std::begin(keep), std::end(keep));
  unsigned next = 3;
  for (int fd : keep) {
    if (fd < static_cast<int>(next)) continue;
    closeRange(next, static_cast<unsigned>(fd) - 1, fdLimit);
    next = static_cast<unsigned>(fd) + 1;
  }
  closeRange(next, ~0U, fdLimit);
}

// Appends the decimal digits of `v` at `p`; returns the new end.
char* appendNumber(char* p, long v) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n > 0) *p++ = digits[--n];
  return p;
}

char* appendText(char* p, const char* s) {
  while (*s != '\0') *p++ = *s++;
  return p;
}

// Appends the pids listed in one children file.
int appendChildrenFile(const char* path, pid_t* list, int n) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return n;
  char buf[512];
  long cur = -1;
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        cur = (cur < 0 ? 0 : cur * 10) + (buf[i] - '0');
      } else if (cur >= 0) {
        if (n < kMaxTree) list[n++] = static_cast<pid_t>(cur);
        cur = -1;
      }
    }
  }
  if (cur >= 0 && n < kMaxTree) list[n++] = static_cast<pid_t>(cur);
  ::close(fd);
  return n;
}

// Calls fn(name) for every entry of the directory whose name is a number
// (processes under /proc, threads under /proc/<pid>/task), read raw: nothing
// here may allocate.
template <class Fn>
void forEachNumericEntry(const char* dirPath, Fn&& fn) {
  int dir = ::open(dirPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char entries[4096];
  for (;;) {
    long got = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (long off = 0; off < got;) {
      // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
      unsigned short reclen;
      ::memcpy(&reclen, entries + off + 16, sizeof reclen);
      const char* name = entries + off + 19;
      off += reclen;
      if (name[0] >= '0' && name[0] <= '9' && ::strlen(name) < 24) fn(name);
    }
  }
  ::close(dir);
}

// Appends the children of every thread of `pid` (a child belongs to the
// thread that forked it).
int appendChildren(pid_t pid, pid_t* list, int n) {
  char path[96];
  char* p = appendText(path, "/proc/");
  p = appendNumber(p, pid);
  p = appendText(p, "/task/");
  *p = '\0';
  char tasks[96];
  ::memcpy(tasks, path, sizeof tasks);
  forEachNumericEntry(tasks, [&](const char* name) {
    char* q = appendText(p, name);
    appendText(q, "/children")[0] = '\0';
    n = appendChildrenFile(path, list, n);
  });
  return n;
}

bool listed(const pid_t* list, int n, pid_t pid) {
  for (int i = 0; i < n; ++i)
    if (list[i] == pid) return true;
  return false;
}

// The parent id in /proc/<pid>/stat (the field after the state, which
// follows the last ')': the command name may hold any character); -1 when
// it cannot be read.
pid_t parentOf(const char* pidText) {
  char path[64];
  appendText(appendText(appendText(path, "/proc/"), pidText), "/stat")[0] = '\0';
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[512];
  ssize_t got;
  do {
    got = ::read(fd, buf, sizeof buf - 1);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0) return -1;
  buf[got] = '\0';
  const char* close = nullptr;
  for (const char* c = buf; *c != '\0'; ++c)
    if (*c == ')') close = c;
  // ") S 123 ..."
  if (close == nullptr || close[1] != ' ' || close[2] == '\0' || close[3] != ' ') return -1;
  long ppid = 0;
  const char* d = close + 4;
  if (*d < '0' || *d > '9') return -1;
  for (; *d >= '0' && *d <= '9'; ++d) ppid = ppid * 10 + (*d - '0');
  return static_cast<pid_t>(ppid);
}

// Appends the descendants of `root` found by the parent ids of every
// process under /proc, for systems without children files. Passes repeat
// until one adds nothing: a child may be listed before its parent.
int appendByParents(pid_t root, pid_t* list, int n) {
  const int first = n;
  for (int pass = 0; pass < 64; ++pass) {
    const int before = n;
    forEachNumericEntry("/proc", [&](const char* name) {
      long pid = 0;
      for (const char* c = name; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
      if (pid == root || listed(list + first, n - first, static_cast<pid_t>(pid))) return;
      const pid_t parent = parentOf(name);
      if (parent <= 0) return;
      if ((parent == root || listed(list + first, n - first, parent)) && n < kMaxTree)
        list[n++] = static_cast<pid_t>(pid);
    });
    if (n == before || n >= kMaxTree) break;
  }
  return n;
}

// Reaps every ended child, keeping the command's status. True once the
// keeper has no child left.
bool reapEnded(pid_t command, int& status, bool& have) {
  for (;;) {
    int st = 0;
    pid_t p = ::waitpid(-1, &st, WNOHANG);
    if (p > 0) {
      if (p == command) {
        status = st;
        have = true;
      }
      continue;
    }
    if (p < 0 && errno == EINTR) continue;
    return p < 0 && errno == ECHILD;
  }
}

// Kills the command and every descendant until none is left. The command
// goes first, with its group, on every pass until it is reaped: its id (and
// so its group's) cannot have been reused before. Orphans are re-parented to
// the keeper (it is their subreaper), so each pass starts from its own
// children and catches whatever escaped the pass before. Without children
// files the parent ids under /proc tell the tree; should even those show
// nothing while children remain, the keeper gives up after a while rather
// than never end a stop.
void killTree(pid_t command, int& status, bool& have, bool childrenFiles) {
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  pid_t list[kMaxTree];
  const pid_t self = ::getpid();
  int blindPasses = 0;
  for (;;) {
    if (!have) {
      ::kill(command, SIGKILL);
      ::kill(-command, SIGKILL);
    }
    int n = 0;
    if (childrenFiles) {
      n = appendChildren(self, list, 0);
      for (int i = 0; i < n; ++i) n = appendChildren(list[i], list, n);
    } else {
      n = appendByParents(self, list, 0);
    }
    for (int i = 0; i < n; ++i) ::kill(list[i], SIGKILL);
    if (reapEnded(command, status, have)) return;
    // Nothing found although children remain: /proc does not show them.
    blindPasses = n == 0 && have ? blindPasses + 1 : 0;
    if (blindPasses >= kMaxBlindPasses) return;
    // The next death, or another look shortly for a child the pass missed.
    const struct timespec pause = {0, 10 * 1000 * 1000};
    ::sigtimedwait(&chld, nullptr, &pause);
  }
}

struct Prepared {
  char* const* argv;
  char* const* envp;
  const char* dir;  // empty: the keeper's
  int out;  // -1: the launcher's own
  int err;
  unsigned fdLimit;
  bool keepLeftovers;
  bool childrenFiles;
};

[[noreturn]] void commandMain(const Prepared& p, int startFd, pid_t keeper) {
  // Dies with its keeper; if the keeper is already gone, do not start.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != keeper) ::_exit(127);
  // A group of its own: what it signals as a group (kill 0) stays inside
  // its tree and never reaches the keeper.
  ::setpgid(0, 0);
  // A fresh program expects default signal handling and nothing blocked
  // (the keeper ignores most signals).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  int nul = ::open("/dev/null", O_RDONLY);
  if (nul < 0) reportAndExit(startFd, kStageStdin);
  if (nul != STDIN_FILENO) {
    if (::dup2(nul, STDIN_FILENO) < 0) reportAndExit(startFd, kStageStdin);
    ::close(nul);
  }
  if (p.out >= 0) ::dup2(p.out, STDOUT_FILENO);
  if (p.err >= 0) ::dup2(p.err, STDERR_FILENO);
  if (p.dir[0] != '\0' && ::chdir(p.dir) != 0) reportAndExit(startFd, kStageChdir);
  // Only the three standard streams reach the program (the start pipe
  // closes itself on exec).
  int keep[3] = {startFd, -1, -1};
  closeAllBut(keep, p.fdLimit);
  ::execve(p.argv[0], p.argv, p.envp);
  reportAndExit(startFd, kStageExec);
}

[[noreturn]] void keeperMain(const Prepared& p, int startFd, int statusFd, pid_t launcher) {
  // A group of its own: the terminal's Ctrl+C is for the launcher, which
  // then stops the services itself.
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != launcher) ::_exit(0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGCHLD);
  sigaddset(&wanted, SIGTERM);
  ::sigprocmask(SIG_SETMASK, &wanted, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGCHLD, &dfl, nullptr);  // an ignored SIGCHLD would reap on its own
  // Whatever else comes (a signal to a group it shares, an operator's kill)
  // is no reason to leave the tree unattended: only the launcher's word or
  // its death stop the keeper. Faults keep their default.
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    switch (sig) {
      case SIGKILL: case SIGSTOP: case SIGCHLD: case SIGTERM: case SIGCONT:
      case SIGSEGV: case SIGBUS: case SIGFPE: case SIGILL: case SIGTRAP: case SIGSYS: case SIGABRT:
        continue;
      default:
        ::sigaction(sig, &ign, nullptr);  // glibc's own signals refuse: fine
    }
  }
  int keep[4] = {startFd, statusFd, p.out, p.err};
  closeAllBut(keep, p.fdLimit);

  const pid_t self = ::getpid();
  const pid_t command = ::fork();
  if (command < 0) {
    send(startFd, {kFailure, kStageFork, errno});
    ::_exit(1);
  }
  if (command == 0) commandMain(p, startFd, self);
  ::setpgid(command, command);  // also here: no signal to the group before it exists
  send(startFd, {kCommandPid, static_cast<int>(command), 0});
  ::close(startFd);
  // The command holds its output; the keeper lets go of it.
  if (p.out >= 0) ::close(p.out);
  if (p.err >= 0 && p.err != p.out) ::close(p.err);

  int status = 0;
  bool have = false;
  bool stopped = false;
  for (;;) {
    siginfo_t info{};
    int sig = ::sigwaitinfo(&wanted, &info);
    if (sig == SIGTERM) {
      // The launcher's stop, or its parent-death signal (sent in the name
      // of the launcher's ending thread); anyone else's is let be.
      if (info.si_pid != launcher && ::getppid() == launcher) continue;
      stopped = true;
      break;
    }
    if (sig == SIGCHLD) {
      reapEnded(command, status, have);
      if (have) break;
    }
  }
  if (stopped || !p.keepLeftovers) {
    // Kernels built without children files, and some emulated /procs, lack them.
    char path[96];
    char* q = appendNumber(appendText(path, "/proc/"), self);
    q = appendNumber(appendText(q, "/task/"), self);
    appendText(q, "/children")[0] = '\0';
    const bool childrenFiles = p.childrenFiles && ::access(path, R_OK) == 0;
    killTree(command, status, have, childrenFiles);
  }
  if (have) {
    ssize_t n;
    do {
      n = ::write(statusFd, &status, sizeof status);
    } while (n < 0 && errno == EINTR);
  }
  ::_exit(0);
}

std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Result<Kept> startKept(const ChildCommand& cmd, const KeptOptions& opts) {
  const int output = opts.output;
  // Everything the keeper and the command need is prepared here: after
  // fork they may not allocate.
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
  const Prepared prepared{cargv.data(),
                          cenvp.data(),
                          dir.c_str(),
                          output >= 0 ? output : cmd.stdoutFd,
                          output >= 0 ? output : cmd.stderrFd,
                          fdLimit,
                          opts.keepLeftovers,
                          opts.childrenFiles};
  const pid_t launcher = ::getpid();

  int startPipe[2];
  if (::pipe2(startPipe, O_CLOEXEC) != 0) return fail(systemError("pipe", "", errno));
  int statusPipe[2];
  if (::pipe2(statusPipe, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(startPipe[0]);
    ::close(startPipe[1]);
    return fail(systemError("pipe", "", err));
  }

  const pid_t keeper = ::fork();
  if (keeper == 0) keeperMain(prepared, startPipe[1], statusPipe[1], launcher);
  const int forkErr = errno;
  ::close(startPipe[1]);
  ::close(statusPipe[1]);
  if (keeper < 0) {
    ::close(startPipe[0]);
    ::close(statusPipe[0]);
    return fail(systemError("fork", cmd.program, forkErr));
  }

  // Until both the keeper and the command (by exec) have closed the pipe.
  Message m{};
  std::size_t got = 0;
  pid_t command = -1;
  std::optional<Message> failure;
  for (;;) {
    ssize_t n = ::read(startPipe[0], reinterpret_cast<char*>(&m) + got, sizeof m - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got < sizeof m) continue;
    got = 0;
    if (m.kind == kCommandPid) command = m.a;
    if (m.kind == kFailure) failure = m;
  }
  ::close(startPipe[0]);

  Kept kept{keeper, command, statusPipe[0]};
  if (!failure && command > 0) return kept;
  // The keeper reaps the failed command and ends by itself.
  stopKept(keeper);
  reap(keeper);
  closeFd(kept.statusFd);
  if (!failure) return fail("exec {}: child failed before exec", cmd.program);
  switch (failure->a) {
    case kStageStdin:
      return fail(systemError("open", "/dev/null", failure->b));
    case kStageChdir:
      return fail(systemError("chdir", dir, failure->b));
    case kStageFork:
      return fail(systemError("fork", cmd.program, failure->b));
    default:
      return fail(systemError("exec", cmd.program, failure->b));
  }
}

void stopKept(pid_t keeper) {
  if (keeper > 0) ::kill(keeper, SIGTERM);
}

std::optional<int> readKeptStatus(int& statusFd) {
  int status = 0;
  std::size_t got = 0;
  while (statusFd >= 0 && got < sizeof status) {
    ssize_t n = ::read(statusFd, reinterpret_cast<char*>(&status) + got, sizeof status - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  closeFd(statusFd);
  if (got < sizeof status) return std::nullopt;
  return status;
}

std::string describeStatus(int status) {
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

}  // namespace vl::platform::posix
