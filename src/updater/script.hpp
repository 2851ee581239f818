#pragma once

// The script that replaces the running executable: the launcher cannot
// overwrite itself while it runs, so the script waits for it to end, moves
// the new build into place and starts it.

#include <chrono>
#include <filesystem>
#include <string>

namespace vl::updater {

// The script's file name on this system ("update.bat" on Windows,
// "update.sh" elsewhere).
std::string updateScriptName();

// The script's text for this system: after `delay` it moves `newExe` over
// `exe`; when that fails it puts `backup` back and starts nothing, otherwise
// it deletes the backup and starts the new `exe`. It deletes itself last.
std::string updateScriptText(const std::filesystem::path& newExe,
                             const std::filesystem::path& exe,
                             const std::filesystem::path& backup,
                             std::chrono::seconds delay);

}  // namespace vl::updater
