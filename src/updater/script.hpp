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
#include <vector>

namespace vl::updater {

struct ScriptOptions {
  // How long the script waits for the old launcher's process to end.
  std::chrono::milliseconds exitWait{30000};
  // How often the POSIX script looks whether it has ended (Windows waits
  // on the process itself).
  std::chrono::milliseconds exitPoll{50};
  // Moves of the new build tried before the backup is restored (a virus
  // scanner or a slow exit may hold the file for a while).
  int moveTries = 10;
  // Pause between two tries; whole seconds, cmd has nothing finer.
  std::chrono::seconds moveRetryInterval{1};
};

// The script's file name on this system ("update.bat" on Windows,
// "update.sh" elsewhere).
std::string updateScriptName();

// The name of the copy of the running launcher that waits for the old
// process on Windows (cmd cannot wait for a process id by itself).
inline constexpr const char* kWaiterName = "launcher_wait.exe";
bool updateScriptNeedsWaiter();

// The script's text for this system: waits until the process `pid` (the
// environment's VL_UPDATE_PID) has ended, then moves VL_UPDATE_NEW over
// VL_UPDATE_EXE, trying `moveTries` times. On success it deletes the backup
// VL_UPDATE_BACKUP; when every try failed it puts the backup back. Either
// way it starts VL_UPDATE_EXE, so a launcher runs again, and deletes itself.
// On Windows VL_UPDATE_WAITER names the copy that does the waiting.
std::string updateScriptText(const ScriptOptions& opts);

// The variables the script reads, as "NAME=value" entries.
std::vector<std::string> updateScriptEnvironment(long pid, const std::filesystem::path& newExe,
                                                 const std::filesystem::path& exe,
                                                 const std::filesystem::path& backup,
                                                 const std::filesystem::path& waiter);

}  // namespace vl::updater
