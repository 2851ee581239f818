#pragma once

// Everything that differs between operating systems. POSIX implementations
// live in posix/, Windows ones in windows/.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"

namespace vl::platform {

// Full path of the running executable.
Result<std::filesystem::path> executablePath();

// Makes the console show the program's UTF-8 output as text (Windows
// consoles start in the OEM code page). Call once at start.
void useUtf8Console();

// Asks the desktop to open the URL in the default browser; returns at once.
// The error is only that of starting the opener.
Result<void> openBrowser(const std::string& url);

// Termination signals (interrupt, terminate, hang-up; on Windows the
// console's close and log-off events). Call block...() once at start,
// before any thread exists, so that the signals reach only the waiter.
void blockTerminationSignals();
// Waits for the next interrupt or termination signal.
void waitForTerminationSignal();
// Says that the shutdown the signal asked for is done. Windows ends the
// process once the console's close, log-off or shutdown handler returns,
// so that handler waits for this (within the time Windows allows).
void terminationHandled();

// How long a rename, replacement or removal keeps trying while another
// program holds the file open: on Windows a virus scanner often opens a
// fresh file for a moment, and the call is refused (sharing violation,
// access denied) until it lets go. The pauses grow from `firstPause` to
// `maxPause`. POSIX never refuses for that reason and tries once.
struct HeldFileOptions {
  Clock::duration limit = std::chrono::seconds(10);
  Clock::duration firstPause = std::chrono::milliseconds(50);
  Clock::duration maxPause = std::chrono::seconds(1);
};

// Removes a file; one already gone is no error. Past the limit the error
// names the file and says that another program holds it; the context's end
// stops the waiting at once.
Result<void> removeFile(const std::filesystem::path& path, const HeldFileOptions& held = {},
                        const Context& ctx = {});
// Renames `from` to `to`, replacing a file there, with removeFile's waiting.
Result<void> renameFile(const std::filesystem::path& from, const std::filesystem::path& to,
                        const HeldFileOptions& held = {}, const Context& ctx = {});

// Replaces `path` with `data` so that it always holds either the old or the
// new text: a temporary file in the same directory, flushed, renamed over
// (waiting for a held target as renameFile does), directory flushed. `mode`
// gives the permission bits of a new file.
Result<void> writeFileAtomic(const std::filesystem::path& path, std::string_view data,
                             unsigned mode, const HeldFileOptions& held = {});

// writeFileAtomic in two halves, for a caller that flushes other files
// between them: the temporary file written and flushed, then renamed over
// the target with the directory flushed. A prepared file that is not
// replaced must be discarded.
struct PreparedReplace {
  std::filesystem::path temp;
  std::filesystem::path target;
};
Result<PreparedReplace> prepareReplace(const std::filesystem::path& path, std::string_view data,
                                       unsigned mode);
Result<void> finishReplace(const PreparedReplace& p, const HeldFileOptions& held = {});
void discardReplace(const PreparedReplace& p);

// Removes the temporary files that writeFileAtomic leaves beside `path`
// when the process dies in the middle of a write. Call it at start, before
// anything writes `path`. Errors are ignored: a leftover only wastes space.
void removeAtomicWriteLeftovers(const std::filesystem::path& path);

// Flushes a file, or a directory with everything under it, to disk,
// together with the directory entry that names it.
Result<void> syncPath(const std::filesystem::path& path);

// syncPath without the entry naming the path, for callers that flush the
// parent directory once for many entries.
Result<void> syncContent(const std::filesystem::path& path);
// Flushes one directory's entries (not the files below it). A directory
// that cannot be flushed (some file systems refuse) is not an error.
Result<void> syncDirectory(const std::filesystem::path& path);

// The space of the volume holding `path`, an existing directory or file.
// On Windows the system is asked itself: std::filesystem::space cannot take
// the long-path form.
struct DiskSpace {
  std::uint64_t available = 0;  // to this user
  std::uint64_t capacity = 0;
};
Result<DiskSpace> diskSpace(const std::filesystem::path& path);

// Starts writing a range of an open file to disk without waiting for it, so
// that a later flush finds little left to do and the disk works while the
// data still arrives. Advisory: where unsupported, or on an error, nothing
// happens and the flush does all the work.
void startWriteback(std::FILE* f, std::int64_t offset, std::int64_t length);

// Raises the soft limit on open descriptors to the hard limit (desktop
// sessions often start with 1,024); returns the limit now in force.
Result<std::uint64_t> raiseDescriptorLimit();
// The soft limit on open descriptors (sockets and files together).
std::uint64_t descriptorLimit();

// The separator of PATH-like lists (";" on Windows, ":" elsewhere).
char pathListSeparator();

// The program and arguments that run a post-install command line: through
// "cmd /c" on Windows, the program itself elsewhere.
std::pair<std::string, std::vector<std::string>> postInstallCommand(
    const std::string& program, const std::vector<std::string>& args);

struct ProcessResult {
  int exitCode = 0;
  std::string output;  // standard output and standard error together
};

struct CaptureOptions {
  // Ends the run early: the program's whole process tree is killed and the
  // context's error returned.
  Context ctx;
  // Output is read until the program itself has exited, then for at most
  // this long, so a background process holding the pipe cannot hold the run.
  Clock::duration drain = std::chrono::milliseconds(500);
};

// Runs a program to its end (found through PATH when it has no slash),
// capturing its combined output. `env` entries ("NAME=value") override the
// inherited environment. Fails when it cannot be started or the context
// ends (which ends everything the program started); a non-zero exit is a
// result, not an error.
Result<ProcessResult> runCapture(const std::string& program, const std::vector<std::string>& args,
                                 const std::filesystem::path& cwd,
                                 const std::vector<std::string>& env,
                                 const CaptureOptions& opts = {});

}  // namespace vl::platform
