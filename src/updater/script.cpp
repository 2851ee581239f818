/*
 * Writes the script that swaps the launcher's executable once it has ended, and holds the check of
 * whether the new one answers. The script text depends only on the options; paths, process id and
 * version reach it through the variables that updateScriptEnvironment builds, so the names there
 * and in both scripts must agree. Both scripts wait, move the new file in, start it, and then drop
 * the backup or put it back. waitForAnswer polls a URL and leaves it to isAnswerFrom whether the
 * expected launcher replied.
 */
#include "updater/script.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "common/json.hpp"
#include "http/client/http_client.hpp"
#include "platform/detach.hpp"
#include "sys/text.hpp"

namespace vl::updater {

namespace {

#ifdef _WIN32
// A constant instead of #ifdef around the builders: both scripts are compiled on every platform,
// and the functions below choose one.
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// Nothing is moved while the old process lives. If every move fails, the backup is put back and
// its variable emptied, which skips the answer check for the restored launcher. Otherwise the
// waiter's exit status decides: 0 keeps the new file, 3 means it ended early, and any other value
// counts as no answer. Without a URL or a waiter the status stays 0 and the new file is kept.
// Where /proc is absent the state is empty, and kill -0 alone decides.
std::string shellScript(const ScriptOptions& o) {
  // At least 1 ms, so that the loop does not spin. It is written as seconds with three decimals:
  // 50 gives "0.050". Waits named in messages are rounded up instead, so 1500 ms reads as 2 s.
  const long long pollMs = std::max<long long>(1, o.exitPoll.count());
  // A zombie has ended: only its parent has not collected it yet (the old
  // launcher's parent may be a shell or a test that waits later). A sleep
  // without fractions fails on "0.050": the wait then goes in whole seconds.
  // The time waited is the clock's: on a busy machine each round takes
  // longer than its sleep.
  return fmt::format(
      "#!/bin/sh\n"
      "pid=$VL_UPDATE_PID new=$VL_UPDATE_NEW exe=$VL_UPDATE_EXE backup=$VL_UPDATE_BACKUP\n"
      "waiter=$VL_UPDATE_WAITER url=$VL_UPDATE_URL version=$VL_UPDATE_VERSION marker=$VL_UPDATE_MARKER\n"
      "unset VL_UPDATE_PID VL_UPDATE_NEW VL_UPDATE_EXE VL_UPDATE_BACKUP VL_UPDATE_WAITER\n"
      "unset VL_UPDATE_URL VL_UPDATE_VERSION VL_UPDATE_MARKER\n"
      "alive() {{\n"
      "    kill -0 \"$pid\" 2>/dev/null || return 1\n"
      "    state=$(sed 's/.*) \\(.\\).*/\\1/' \"/proc/$pid/stat\" 2>/dev/null)\n"
      "    [ \"$state\" != Z ]\n"
      "}}\n"
      "start() {{\n"
      "    if command -v setsid >/dev/null 2>&1; then\n"
      "        setsid \"$exe\" </dev/null &\n"
      "    else\n"
      "        \"$exe\" </dev/null &\n"
      "    fi\n"
      "    started=$!\n"
      "}}\n"
      "echo \"Waiting for the launcher to end...\"\n"
      "began=$(date +%s)\n"
      "said=\n"
      "while alive; do\n"
      "    if [ -z \"$said\" ] && [ $(($(date +%s) - began)) -ge {0} ]; then\n"
      "        echo \"The launcher has not ended after {0} s; nothing is moved until it has.\"\n"
      "        said=1\n"
      "    fi\n"
      "    sleep {1} 2>/dev/null || sleep 1\n"
      "done\n"
      "tries=1\n"
      "until mv -f -- \"$new\" \"$exe\"; do\n"
      "    if [ \"$tries\" -ge {2} ]; then\n"
      "        echo \"Update failed, restoring backup...\"\n"
      "        mv -f -- \"$backup\" \"$exe\"\n"
      "        printf '%s\\n%s\\nagain\\n' \"$version\" \"the new launcher could not be put in place\" >\"$marker\"\n"
      "        backup=\n"
      "        break\n"
      "    fi\n"
      "    tries=$((tries + 1))\n"
      "    sleep {3}\n"
      "done\n"
      "start\n"
      "if [ -n \"$backup\" ]; then\n"
      "    answer=0\n"
      "    if [ -n \"$url\" ] && [ -n \"$waiter\" ]; then\n"
      "        \"$waiter\" wait-answer \"$url\" {4} \"$started\" \"$version\"\n"
      "        answer=$?\n"
      "    fi\n"
      "    if [ \"$answer\" -eq 0 ]; then\n"
      "        rm -f -- \"$backup\" \"$marker\"\n"
      "    else\n"
      "        why=\"the new launcher did not answer at $url within {5} s\"\n"
      "        [ \"$answer\" -eq 3 ] && why=\"the new launcher ended before it answered at $url\"\n"
      "        echo \"The new launcher did not answer, restoring backup...\"\n"
      "        kill -KILL \"$started\" 2>/dev/null\n"
      "        wait \"$started\" 2>/dev/null\n"
      "        printf '%s\\n%s\\n' \"$version\" \"$why\" >\"$marker\"\n"
      "        mv -f -- \"$backup\" \"$exe\"\n"
      "        start\n"
      "    fi\n"
      "fi\n"
      "rm -f -- \"$0\"\n",
      (o.exitWait.count() + 999) / 1000, fmt::format("{}.{:03}", pollMs / 1000, pollMs % 1000), o.moveTries,
      o.moveRetryInterval.count(), o.answerWait.count(), (o.answerWait.count() + 999) / 1000);
}

// Paths only ever inside double quotes, with delayed expansion off: "&()^%"
// and "!" in them stay plain characters. A move has worked when its source
// is gone (Wine's move leaves the error level at 0 when it fails). cmd has
// no sleep below a second (and Wine no "timeout"): two echo requests to the
// loopback are one second apart. The note is written a line at a time
// with the redirection first: Wine's cmd drops a redirection of a
// parenthesised block, and "1.0> file" would redirect handle 0.
std::string batchScript(const ScriptOptions& o) {
  // "if errorlevel N" is true for N and above, so after wait-exit only 1 leads to another wait.
  // The new launcher is stopped before the restore because Windows does not let a running
  // executable be overwritten. A pause needs one echo request more than its seconds: 2 s gives
  // "ping -n 3". The empty "" after start is the window title, or the quoted path would be taken
  // for it. del and exit share the last line because cmd reads the script line by line and would
  // find nothing after the delete.
  return fmt::format(
      "@echo off\r\n"
      "setlocal DisableDelayedExpansion\r\n"
      "echo Waiting for the launcher to end...\r\n"
      "set said=\r\n"
      ":wait\r\n"
      "\"%VL_UPDATE_WAITER%\" wait-exit %VL_UPDATE_PID% {0} %VL_UPDATE_HANDLE%\r\n"
      "if errorlevel 2 goto ended\r\n"
      "if not errorlevel 1 goto ended\r\n"
      "if defined said goto wait\r\n"
      "set said=1\r\n"
      "echo The launcher has not ended after {6} s; nothing is moved until it has.\r\n"
      "goto wait\r\n"
      ":ended\r\n"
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
      ">\"%VL_UPDATE_MARKER%\" echo %VL_UPDATE_VERSION%\r\n"
      ">>\"%VL_UPDATE_MARKER%\" echo the new launcher could not be put in place\r\n"
      ">>\"%VL_UPDATE_MARKER%\" echo again\r\n"
      "goto start\r\n"
      ":moved\r\n"
      "start \"\" \"%VL_UPDATE_EXE%\"\r\n"
      "if \"%VL_UPDATE_URL%\"==\"\" goto keep\r\n"
      "\"%VL_UPDATE_WAITER%\" wait-answer \"%VL_UPDATE_URL%\" {3} 0 \"%VL_UPDATE_VERSION%\"\r\n"
      "if not errorlevel 1 goto keep\r\n"
      "set why=the new launcher did not answer at %VL_UPDATE_URL% within {4} s\r\n"
      "if errorlevel 3 set why=the new launcher ended before it answered at %VL_UPDATE_URL%\r\n"
      "echo The new launcher did not answer, restoring backup...\r\n"
      "\"%VL_UPDATE_WAITER%\" stop \"%VL_UPDATE_EXE%\" {5}\r\n"
      ">\"%VL_UPDATE_MARKER%\" echo %VL_UPDATE_VERSION%\r\n"
      ">>\"%VL_UPDATE_MARKER%\" echo %why%\r\n"
      "set tries=1\r\n"
      ":restore\r\n"
      "move /Y \"%VL_UPDATE_BACKUP%\" \"%VL_UPDATE_EXE%\" >nul\r\n"
      "if not exist \"%VL_UPDATE_BACKUP%\" goto start\r\n"
      "if %tries% geq {1} goto start\r\n"
      "set /a tries+=1\r\n"
      "ping -n {2} 127.0.0.1 >nul\r\n"
      "goto restore\r\n"
      ":keep\r\n"
      "del \"%VL_UPDATE_BACKUP%\" >nul 2>&1\r\n"
      "del \"%VL_UPDATE_MARKER%\" >nul 2>&1\r\n"
      "goto done\r\n"
      ":start\r\n"
      "start \"\" \"%VL_UPDATE_EXE%\"\r\n"
      ":done\r\n"
      "del \"%VL_UPDATE_WAITER%\" >nul 2>&1\r\n"
      "del \"%~f0\" & exit\r\n",
      o.exitWait.count(), o.moveTries, o.moveRetryInterval.count() + 1, o.answerWait.count(),
      (o.answerWait.count() + 999) / 1000, o.stopWait.count(), (o.exitWait.count() + 999) / 1000);
}

}  // namespace

bool updateScriptNeedsWaiter() { return kWindows; }

std::string updateScriptName() { return kWindows ? "update.bat" : "update.sh"; }

std::string updateScriptText(const ScriptOptions& opts) {
  return kWindows ? batchScript(opts) : shellScript(opts);
}

// An empty URL is passed on and turns the answer check off in both scripts, whereas an empty
// waiter path leaves its variable out.
std::vector<std::string> updateScriptEnvironment(long pid, const ScriptPaths& p) {
  std::vector<std::string> env = {
      "VL_UPDATE_PID=" + std::to_string(pid),
      "VL_UPDATE_NEW=" + sys::fromPath(p.newExe),
      "VL_UPDATE_EXE=" + sys::fromPath(p.exe),
      "VL_UPDATE_BACKUP=" + sys::fromPath(p.backup),
      "VL_UPDATE_URL=" + p.answerURL,
      "VL_UPDATE_VERSION=" + p.version,
      "VL_UPDATE_MARKER=" + sys::fromPath(p.marker),
  };
  if (!p.waiter.empty()) env.push_back("VL_UPDATE_WAITER=" + sys::fromPath(p.waiter));
  return env;
}

// Either the process id or the version is proof enough. With pid 42, {"pid":42} matches but
// {"pid":"42"} does not, as only an integer counts. A pid of 0 and an empty version each switch
// their test off; with both, nothing matches.
bool isAnswerFrom(std::string_view body, long pid, const std::string& version) {
  auto doc = json::parse(body);
  if (!doc || !doc->is_object()) return false;
  if (pid != 0) {
    auto p = doc->find("pid");
    if (p != doc->end() && p->is_number_integer() && p->get<long long>() == pid) return true;
  }
  if (!version.empty()) {
    auto v = doc->find("version");
    if (v != doc->end() && v->is_string() && v->get<std::string>() == version) return true;
  }
  return false;
}

// Asks at least once, even with a timeout of zero. Each round looks for an answer first, then for
// the end of the process, then at the deadline, so an answer wins over both. The deadline is not
// looked at during a request, so the call can run past it.
AnswerWait waitForAnswer(const std::string& url, std::chrono::milliseconds timeout, long pid,
                         const std::string& version, std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // This machine's own port: a proxy would answer for it.
  httpc::ClientOptions co;
  co.timeout = std::chrono::milliseconds(2000);
  co.direct = true;
  httpc::Client client(co);
  for (;;) {
    httpc::Request req;
    req.url = url;
    if (auto r = client.send({}, req); r && (*r)->status() == 200) {
      // The identity answer is small; anything long is not one.
      std::string body;
      std::vector<char> block(4096);
      for (;;) {
        auto n = (*r)->read(block);
        // Tested before the append, so body holds at most 64 KiB plus one block. A read error also
        // just ends the loop, and what has arrived is judged.
        if (!n || *n == 0 || body.size() > 64 * 1024) break;
        body.append(block.data(), *n);
      }
      if (isAnswerFrom(body, pid, version)) return AnswerWait::answered;
    }
    // With pid 0 no process is watched, and only an answer or the deadline ends the wait.
    if (pid != 0 && platform::waitProcessEnd(pid, std::chrono::milliseconds(0))) return AnswerWait::ended;
    if (std::chrono::steady_clock::now() >= deadline) return AnswerWait::timedOut;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace vl::updater
