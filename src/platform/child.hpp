#pragma once

// Long-running child processes that must not outlive their use: each child
// is the root of a tree that is killed as a whole (under a keeper process
// on Linux, see posix/keeper.hpp; in a job object on Windows), and the tree
// dies with the launcher, even when the launcher is killed by force.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace vl::platform {

struct ChildCommand {
  std::string program;  // a path; see lookPath for bare names
  std::vector<std::string> args;
  std::filesystem::path dir;     // working directory; empty: the launcher's
  std::vector<std::string> env;  // the whole environment, "NAME=value"
  // Descriptors to become the child's standard output and error (see
  // OutputCapture; C runtime descriptors on Windows); -1: the launcher's own.
  int stdoutFd = -1;
  int stderrFd = -1;
};

struct ChildExit {
  bool success = false;     // ended with exit code 0
  std::string description;  // "exit status 1", "signal: killed"
};

// Finds a bare program name on the executable search path (`searchPath`,
// a PATH-like list, or the PATH variable when nullopt); a name with a
// directory separator is returned as it is. The error reads
// `exec: "npx": executable file not found in $PATH`.
Result<std::string> lookPath(const std::string& file,
                             const std::optional<std::string>& searchPath = std::nullopt);

// The launcher's environment with `overrides` ("NAME=value") replacing
// entries of the same name or appended.
std::vector<std::string> environmentWith(const std::vector<std::string>& overrides);

class Child {
 public:
  // Starts the command: standard input from the null device, standard
  // output and error the launcher's own, no other descriptor, signal state
  // reset. On Linux the child's tree is killed when the calling *thread*
  // ends, so call this only from a thread that lives as long as the
  // children do.
  // Returns once the program has been executed, or with the reason it
  // could not be ("chdir /x: ...", "exec /x: ...").
  static Result<std::unique_ptr<Child>> spawn(const ChildCommand& cmd);

  // Kills the group and reaps the child if wait() never did.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Blocks until the child ends and whatever it started (in its group, a
  // new session, double-forked) has been killed, and reaps it. Call once,
  // from one thread.
  ChildExit wait();

  // Kills the child and everything it started; returns without waiting,
  // does nothing once the child has been reaped. Safe beside wait().
  void kill();

  long pid() const { return pid_; }

  // Whether the process `pid` is the command or one it started (a
  // descendant, however it left its parent): what is killed with it.
  bool owns(long pid) const;

 private:
  Child() = default;

  long pid_ = -1;
  long keeper_ = -1;        // Linux: the keeper process
  int statusFd_ = -1;       // Linux: where the keeper reports the child's end
  void* handle_ = nullptr;  // Windows: process handle
  void* job_ = nullptr;     // Windows: job object
  std::mutex mu_;           // orders kill() against the reaping in wait()
  bool reaped_ = false;
};

}  // namespace vl::platform
