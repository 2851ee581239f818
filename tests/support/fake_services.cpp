/*
 * Puts one shell script on PATH under several program names and reads back what its runs leave
 * behind. Tests and scripts talk only through files in dir_: setMode writes a mode file, and the
 * script appends to calls.log and, in some modes, leaves pid files that grandchild and escaped
 * read. The script reads its mode once, right after logging its start, so a mode has to be set
 * before the program is launched.
 */
#include "support/fake_services.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/support.hpp"

namespace vl::test {

namespace {

// The plain modes end in exec, so the pid logged from $$ stays the pid of the long-running sleep.
// In "escapes" both pids go to a .tmp file that mv then renames, so a reader sees both or neither.
constexpr const char* kScript = R"SH(#!/bin/sh
name=$(basename "$0")
sub=$(printf %s "$1" | tr / _)
rec="${VL_FAKE_DIR:?}"
fds=$(for f in /proc/$$/fd/*; do readlink "$f"; done | tr '\n' ' ')
printf '%s|%s|%s|%s|%s|%s|%s|%s\n' "$name" "$*" "$(pwd -P)" "${PORT-<unset>}" "$$" \
  "$(date +%s%N)" "$(readlink /proc/$$/fd/0)" "$fds" >> "$rec/calls.log"
mode=$(cat "$rec/mode.$name.$sub" 2>/dev/null)
case "$mode" in
  exit0) exit 0 ;;
  exit1) exit 1 ;;
  grandchild) sleep 1000 & echo $! > "$rec/grandchild.$name.$sub"; wait ;;
  orphan1) sleep 1000 & echo $! > "$rec/grandchild.$name.$sub"; exit 1 ;;
  interrupt) sleep 1000 & echo $! > "$rec/grandchild.$name.$sub"; kill -INT 0; wait ;;
  escapes)
    esc="$rec/escaped.$name.$sub"
    setsid sleep 1000 & echo $! > "$esc.tmp"
    (sleep 1000 & echo $! >> "$esc.tmp")
    mv "$esc.tmp" "$esc"
    exec sleep 1000 ;;
  *) exec sleep 1000 ;;
esac
)SH";

void writeScript(const fs::path& p) {
  writeFile(p, kScript);
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Must match the script's "tr / _", or the two sides use different file names: "a/b" becomes "a_b"
// in both.
std::string sanitized(std::string s) {
  for (char& c : s)
    if (c == '/') c = '_';
  return s;
}

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(line);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  return out;
}

}  // namespace

FakeServices::FakeServices(const fs::path& dir) : dir_(dir), bin_(dir / "bin") {
  fs::create_directories(bin_);
  writeScript(bin_ / "npx");
  writeScript(bin_ / "uv");
  // The value is copied because the setenv below may invalidate the pointer getenv returned.
  if (const char* p = std::getenv("PATH")) {
    hadPath_ = true;
    oldPath_ = p;
  }
  // The old PATH stays behind bin, as the script itself needs basename, tr, date and sleep.
  std::string path = bin_.string() + (hadPath_ ? ":" + oldPath_ : "");
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("VL_FAKE_DIR", dir_.c_str(), 1);
}

FakeServices::~FakeServices() {
  if (hadPath_) {
    ::setenv("PATH", oldPath_.c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
  ::unsetenv("VL_FAKE_DIR");
}

void FakeServices::addEmbeddedPython(const fs::path& acestepDir) const {
  writeScript(acestepDir / "python_embeded" / "python.exe");
}

void FakeServices::setMode(const std::string& program, const std::string& firstArg,
                           const std::string& mode) const {
  writeFile(dir_ / ("mode." + program + "." + sanitized(firstArg)), mode);
}

std::vector<FakeCall> FakeServices::calls() const {
  std::vector<FakeCall> out;
  std::istringstream in(readFile(dir_ / "calls.log"));
  std::string line;
  while (std::getline(in, line)) {
    auto f = split(line, '|');
    if (f.size() < 8) continue;  // a line still being written
    FakeCall c;
    c.program = f[0];
    c.args = f[1];
    c.cwd = f[2];
    c.port = f[3];
    c.pid = std::atol(f[4].c_str());
    c.startNs = std::atoll(f[5].c_str());
    c.stdinTarget = f[6];
    c.fds = f[7];
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<FakeCall> FakeServices::callsOf(const std::string& program,
                                            const std::string& firstArg) const {
  std::vector<FakeCall> out;
  for (auto& c : calls()) {
    // Arguments are logged unsanitized, so the raw firstArg is compared. The added blank keeps
    // "serve" from matching "server 80".
    if (c.program == program && (c.args == firstArg || c.args.starts_with(firstArg + " ")))
      out.push_back(c);
  }
  return out;
}

long FakeServices::grandchild(const std::string& program, const std::string& firstArg) const {
  auto text = readFile(dir_ / ("grandchild." + program + "." + sanitized(firstArg)));
  return std::atol(text.c_str());
}

std::vector<long> FakeServices::escaped(const std::string& program,
                                        const std::string& firstArg) const {
  std::vector<long> out;
  std::istringstream in(readFile(dir_ / ("escaped." + program + "." + sanitized(firstArg))));
  for (long pid = 0; in >> pid;) out.push_back(pid);
  return out;
}

// Signal 0 only tests for existence, which a zombie passes, so the state letter decides. The
// command name may itself contain ")", hence the search from the end: in "42 (sleep) Z 1" the last
// ")" is at 9 and the state at 11.
bool processAlive(long pid) {
  if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  return stat[close + 2] != 'Z';
}

}  // namespace vl::test
