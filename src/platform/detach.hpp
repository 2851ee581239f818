#pragma once

// Starting a script that outlives the launcher, and ending the launcher
// at once (the self-update's last steps).

#include <filesystem>

#include "common/error.hpp"

namespace vl::platform {

// Starts the script without waiting for it, detached from the launcher so
// that it survives the launcher's end. It gets only the three standard
// streams (input from the null device).
Result<void> startDetachedScript(const std::filesystem::path& script);

// Ends the process at once with `status`: output flushed, no destructors,
// no other clean-up.
[[noreturn]] void exitProcess(int status);

}  // namespace vl::platform
