#pragma once

// The script that replaces the running executable: the launcher cannot
// overwrite itself while it runs, so the script waits for it to end, moves
// the new build into place and starts it.
//
// The script's text is plain ASCII and holds no path: every path reaches
// it in an environment variable the launcher sets when starting it. So no
// user text is ever quoted for the shell or cmd, and on Windows no code
// page stands between a root like "Jörg 音乐 & (x)" and the file system
// (cmd reads a batch file in the console's code page, but expands
// variables from its wide environment).

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vl::updater {

struct ScriptOptions {
  // After this long waiting for the old launcher's process to end, the
  // script says so and waits on: nothing is moved while it lives (its
  // file may not be replaced, and it may still hold the port).
  std::chrono::milliseconds exitWait{30000};
  // How often the POSIX script looks whether it has ended (Windows waits
  // on the process itself).
  std::chrono::milliseconds exitPoll{50};
  // Moves of the new build tried before the backup is restored (a virus
  // scanner or a slow exit may hold the file for a while).
  int moveTries = 10;
  // Pause between two tries; whole seconds, cmd has nothing finer.
  std::chrono::seconds moveRetryInterval{1};
  // How long the new launcher has to answer on its port before the
  // script puts the old one back.
  std::chrono::milliseconds answerWait{30000};
  // Windows: how long a new launcher that did not answer is given to end
  // once stopped, before its backup goes back over it.
  std::chrono::milliseconds stopWait{10000};
};

// The script's file name on this system ("update.bat" on Windows,
// "update.sh" elsewhere).
std::string updateScriptName();

// The name of the copy of the running launcher that waits for the old
// process on Windows (cmd cannot wait for a process id by itself).
inline constexpr const char* kWaiterName = "launcher_wait.exe";
bool updateScriptNeedsWaiter();

// The script's text for this system: waits until the process `pid` (the
// environment's VL_UPDATE_PID) has ended, however long that takes, then
// moves VL_UPDATE_NEW over VL_UPDATE_EXE, trying `moveTries` times; when
// every try failed it puts the backup VL_UPDATE_BACKUP back and notes
// VL_UPDATE_VERSION in VL_UPDATE_MARKER as one to offer again. Either way
// it starts VL_UPDATE_EXE, so a launcher runs again. After a move the
// backup stays until the new launcher answers at VL_UPDATE_URL as itself
// (asked by the old build, VL_UPDATE_WAITER, with "wait-answer": the
// process the script started, or the version it installed); if it does
// not within `answerWait`, the script stops it (on Windows the waiter's
// "stop": a running file cannot be replaced), puts the backup back, writes
// VL_UPDATE_VERSION and the reason to VL_UPDATE_MARKER and starts the old
// launcher. Without a URL or waiter the backup goes at once. Last, the
// script deletes itself. On Windows the waiter also does the first wait.
std::string updateScriptText(const ScriptOptions& opts);

struct ScriptPaths {
  std::filesystem::path newExe, exe, backup;
  std::filesystem::path waiter;  // a copy of the old build; empty: none
  std::filesystem::path marker;  // where a rollback is recorded
  std::string answerURL;         // empty: the backup is not kept
  std::string version;           // the version being installed
};

// The variables the script reads, as "NAME=value" entries.
std::vector<std::string> updateScriptEnvironment(long pid, const ScriptPaths& paths);

// The waiter's side of "wait-answer": answered once `url` (a launcher's
// "/api/launcher") answers, directly and never through a proxy, as the
// process `pid` (when not 0) or as `version` (when not empty); any other
// answer (the old launcher, a proxy, another program) is no answer.
// timedOut when `timeout` passes, ended when the process `pid` has ended
// first. The values are the command's exit status.
enum class AnswerWait { answered = 0, timedOut = 1, ended = 3 };
AnswerWait waitForAnswer(const std::string& url, std::chrono::milliseconds timeout, long pid,
                         const std::string& version,
                         std::chrono::milliseconds poll = std::chrono::milliseconds(100));

// Whether an identity answer ({"pid": ..., "version": ...}) names the
// process `pid` (when not 0) or `version` (when not empty).
bool isAnswerFrom(std::string_view body, long pid, const std::string& version);

}  // namespace vl::updater
