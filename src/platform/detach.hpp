#pragma once

// Replacing the running executable: the launcher cannot overwrite itself
// while it runs, so it writes a small script that waits for it to end,
// moves the new build into place and starts it, starts that script so it
// outlives the launcher, and ends itself.

#include <chrono>
#include <filesystem>
#include <string>

#include "common/error.hpp"

namespace vl::platform {

// The script's file name on this system ("update.bat" on Windows,
// "update.sh" elsewhere).
std::string updateScriptName();

// The script's text: after `delay` it moves `newExe` over `exe`; when that
// fails it puts `backup` back and starts nothing, otherwise it deletes the
// backup and starts the new `exe`. It deletes itself last.
std::string updateScriptText(const std::filesystem::path& newExe,
                             const std::filesystem::path& exe,
                             const std::filesystem::path& backup,
                             std::chrono::seconds delay);

// Starts the script without waiting for it, detached from the launcher so
// that it survives the launcher's end. It gets only the three standard
// streams (input from the null device).
Result<void> startDetachedScript(const std::filesystem::path& script);

// Ends the process at once with `status`: output flushed, no destructors,
// no other clean-up.
[[noreturn]] void exitProcess(int status);

}  // namespace vl::platform
