#pragma once

// Stand-ins for the service programs ("npx", "uv", the embedded "python.exe"):
// shell scripts that record how they were started and then behave as a
// test tells them (run until killed, exit 0 or 1, start a grandchild).

#include <filesystem>
#include <string>
#include <vector>

namespace vl::test {

struct FakeCall {
  std::string program;  // the script's name
  std::string args;     // its arguments joined by blanks
  std::string cwd;      // physical working directory
  std::string port;     // PORT, or "<unset>"
  long pid = 0;
  long long startNs = 0;  // wall clock at start
  std::string stdinTarget;
  std::string fds;  // targets of every open descriptor, blank-separated
};

class FakeServices {
 public:
  // Writes bin/npx and bin/uv into `dir` and puts bin first on PATH (and
  // the record directory in VL_FAKE_DIR); both are restored afterwards.
  explicit FakeServices(const std::filesystem::path& dir);
  ~FakeServices();
  FakeServices(const FakeServices&) = delete;
  FakeServices& operator=(const FakeServices&) = delete;

  const std::filesystem::path& bin() const { return bin_; }
  // The embedded interpreter of an ACE-Step directory.
  void addEmbeddedPython(const std::filesystem::path& acestepDir) const;

  // How a program behaves when its first argument is `firstArg`:
  // "run" (default), "exit0", "exit1", "grandchild" (runs a child of its
  // own until killed), "orphan1" (starts a grandchild and exits 1),
  // "interrupt" (starts a grandchild, then interrupts its own process group
  // as wrappers do: the grandchild, ignoring it, stays),
  // "escapes" (starts one process in a session of its own and one
  // double-forked, then runs until killed).
  void setMode(const std::string& program, const std::string& firstArg,
               const std::string& mode) const;

  std::vector<FakeCall> calls() const;
  std::vector<FakeCall> callsOf(const std::string& program, const std::string& firstArg) const;
  // The pid of the grandchild started in "grandchild", "orphan1" or
  // "interrupt" mode, 0 before.
  long grandchild(const std::string& program, const std::string& firstArg) const;
  // The two pids of "escapes" mode, empty before both are recorded.
  std::vector<long> escaped(const std::string& program, const std::string& firstArg) const;

 private:
  std::filesystem::path dir_, bin_;
  std::string oldPath_;
  bool hadPath_ = false;
};

// True while the process exists and has not ended (a zombie counts as ended).
bool processAlive(long pid);

}  // namespace vl::test
