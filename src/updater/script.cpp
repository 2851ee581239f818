#include "updater/script.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "sys/text.hpp"

namespace vl::updater {

namespace {

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

std::string shellScript(const ScriptOptions& o) {
  const long long polls = std::max<long long>(1, o.exitWait.count() / std::max<long long>(1, o.exitPoll.count()));
  // A zombie has ended: only its parent has not collected it yet (the old
  // launcher's parent may be a shell or a test that waits later).
  return fmt::format(
      "#!/bin/sh\n"
      "pid=$VL_UPDATE_PID new=$VL_UPDATE_NEW exe=$VL_UPDATE_EXE backup=$VL_UPDATE_BACKUP\n"
      "unset VL_UPDATE_PID VL_UPDATE_NEW VL_UPDATE_EXE VL_UPDATE_BACKUP VL_UPDATE_WAITER\n"
      "alive() {{\n"
      "    kill -0 \"$pid\" 2>/dev/null || return 1\n"
      "    state=$(sed 's/.*) \\(.\\).*/\\1/' \"/proc/$pid/stat\" 2>/dev/null)\n"
      "    [ \"$state\" != Z ]\n"
      "}}\n"
      "echo \"Waiting for the launcher to end...\"\n"
      "n=0\n"
      "while alive && [ \"$n\" -lt {0} ]; do\n"
      "    n=$((n + 1))\n"
      "    sleep {1}\n"
      "done\n"
      "tries=1\n"
      "until mv -f -- \"$new\" \"$exe\"; do\n"
      "    if [ \"$tries\" -ge {2} ]; then\n"
      "        echo \"Update failed, restoring backup...\"\n"
      "        mv -f -- \"$backup\" \"$exe\"\n"
      "        backup=\n"
      "        break\n"
      "    fi\n"
      "    tries=$((tries + 1))\n"
      "    sleep {3}\n"
      "done\n"
      "[ -n \"$backup\" ] && rm -f -- \"$backup\"\n"
      "if command -v setsid >/dev/null 2>&1; then\n"
      "    setsid \"$exe\" </dev/null &\n"
      "else\n"
      "    \"$exe\" </dev/null &\n"
      "fi\n"
      "rm -f -- \"$0\"\n",
      polls, fmt::format("{}.{:03}", o.exitPoll.count() / 1000, o.exitPoll.count() % 1000),
      o.moveTries, o.moveRetryInterval.count());
}

// Paths only ever inside double quotes, with delayed expansion off: "&()^%"
// and "!" in them stay plain characters. A move has worked when its source
// is gone (Wine's move leaves the error level at 0 when it fails). cmd has
// no sleep below a second (and Wine no "timeout"): two echo requests to the
// loopback are one second apart.
std::string batchScript(const ScriptOptions& o) {
  return fmt::format(
      "@echo off\r\n"
      "setlocal DisableDelayedExpansion\r\n"
      "echo Waiting for the launcher to end...\r\n"
      "\"%VL_UPDATE_WAITER%\" wait-exit %VL_UPDATE_PID% {0}\r\n"
      "del \"%VL_UPDATE_WAITER%\" >nul 2>&1\r\n"
      "set tries=1\r\n"
      ":move\r\n"
      "move /Y \"%VL_UPDATE_NEW%\" \"%VL_UPDATE_EXE%\" >nul\r\n"
      "if not exist \"%VL_UPDATE_NEW%\" goto moved\r\n"
      "if %tries% geq {1} goto failed\r\n"
      "set /a tries+=1\r\n"
      "ping -n {2} 127.0.0.1 >nul\r\n"
      "goto move\r\n"
      ":failed\r\n"
      "echo Update failed, restoring backup...\r\n"
      "move /Y \"%VL_UPDATE_BACKUP%\" \"%VL_UPDATE_EXE%\" >nul\r\n"
      "goto start\r\n"
      ":moved\r\n"
      "del \"%VL_UPDATE_BACKUP%\" >nul 2>&1\r\n"
      ":start\r\n"
      "start \"\" \"%VL_UPDATE_EXE%\"\r\n"
      "del \"%~f0\" & exit\r\n",
      o.exitWait.count(), o.moveTries, o.moveRetryInterval.count() + 1);
}

}  // namespace

bool updateScriptNeedsWaiter() { return kWindows; }

std::string updateScriptName() { return kWindows ? "update.bat" : "update.sh"; }

std::string updateScriptText(const ScriptOptions& opts) {
  return kWindows ? batchScript(opts) : shellScript(opts);
}

std::vector<std::string> updateScriptEnvironment(long pid, const std::filesystem::path& newExe,
                                                 const std::filesystem::path& exe,
                                                 const std::filesystem::path& backup,
                                                 const std::filesystem::path& waiter) {
  std::vector<std::string> env = {
      "VL_UPDATE_PID=" + std::to_string(pid),
      "VL_UPDATE_NEW=" + sys::fromPath(newExe),
      "VL_UPDATE_EXE=" + sys::fromPath(exe),
      "VL_UPDATE_BACKUP=" + sys::fromPath(backup),
  };
  if (!waiter.empty()) env.push_back("VL_UPDATE_WAITER=" + sys::fromPath(waiter));
  return env;
}

}  // namespace vl::updater
