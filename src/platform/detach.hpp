#pragma once

// Starting a script that outlives the launcher, and ending the launcher
// at once (the self-update's last steps).

#include <chrono>
#include <cstdint>
#include <optional>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace vl::platform {

// Starts the script without waiting for it, detached from the launcher so
// that it survives the launcher's end (POSIX: /bin/sh in a session of its
// own; Windows: cmd in a console window of its own, out of the launcher's
// job where the job allows it). It gets only the three standard streams
// (input from the null device) and the launcher's environment with `env`
// ("NAME=value") added; on Windows also an inheritable handle to the
// launcher's process, named by VL_UPDATE_HANDLE, for its waiter.
Result<void> startDetachedScript(const std::filesystem::path& script,
                                 const std::vector<std::string>& env = {});

// This process's id.
long currentProcessId();

// Waits until the process `pid` has ended (true) or `timeout` has passed
// (false). A process that does not exist has ended. POSIX looks every
// `poll`; Windows waits on the process itself.
bool waitProcessEnd(long pid, std::chrono::milliseconds timeout,
                    std::chrono::milliseconds poll = std::chrono::milliseconds(20));

// Waits on a process handle this process inherited (Windows: the one the
// update script's waiter gets, see startDetachedScript): true when the
// process ended, false when `timeout` passed, nullopt when the value names
// no handle of the process `pid` (and always elsewhere).
std::optional<bool> waitInheritedProcess(std::uintptr_t handle, long pid, std::chrono::milliseconds timeout);

// Stops every other process running the executable `exe` and waits up to
// `timeout` for them to end; returns how many were stopped. Windows: the
// update script's way to stop a new launcher that never answered (cmd's
// "start" gives no handle or id to hold, and the backup cannot be put
// back over a running file). POSIX: the script stops the id it started,
// so this does nothing and returns 0.
int stopProgram(const std::filesystem::path& exe, std::chrono::milliseconds timeout);

// Ends the process at once with `status`: output flushed, no destructors,
// no other clean-up.
[[noreturn]] void exitProcess(int status);

}  // namespace vl::platform
