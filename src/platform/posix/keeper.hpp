#pragma once

// A keeper stands between the launcher and each command it starts: a small
// forked process that is the child subreaper of the command's tree, so
// whatever the command starts (in a new session, double-forked) stays its
// descendant. When the command ends (unless asked to keep what it left),
// when the launcher asks (SIGTERM from the launcher) or when the thread that
// started it ends (parent-death signal, also after a forced kill of the
// launcher), the keeper kills the command and every descendant it finds
// under /proc, reaps them, reports how the command ended and exits. The
// command runs in a process group of its own; the keeper ignores every
// other signal it can, so nothing the tree sends ends it early.

#include <sys/types.h>

#include <optional>

#include "common/error.hpp"
#include "platform/child.hpp"

namespace vl::platform::posix {

struct Kept {
  pid_t keeper = -1;
  pid_t command = -1;
  int statusFd = -1;  // readable once the keeper has sent the command's wait status
};

struct KeptOptions {
  // The command's standard output and error; -1: the command's own stdoutFd
  // and stderrFd, and the launcher's where those are -1.
  int output = -1;
  // What the command leaves running when it exits by itself is let be (the
  // keeper reports and ends); a stop still ends all.
  bool keepLeftovers = false;
  // Find descendants through /proc/<pid>/task/<tid>/children; off (or where
  // the kernel has no such files) by the parent ids of /proc/*/stat.
  bool childrenFiles = true;
};

// Starts the command under a keeper: standard input from the null device,
// standard output and error as `opts.output` says, nothing else open,
// default signal state. Returns once the program has been executed, or with
// the reason it could not be ("chdir /x: ...", "exec /x: ...").
Result<Kept> startKept(const ChildCommand& cmd, const KeptOptions& opts = {});

// Asks the keeper to end the command's whole tree.
void stopKept(pid_t keeper);

// Reads the command's wait status from the keeper (blocking) and closes the
// descriptor; nullopt when the keeper ended without sending it.
std::optional<int> readKeptStatus(int& statusFd);

// "exit status 1", "signal: killed".
std::string describeStatus(int status);

}  // namespace vl::platform::posix
