#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vl {

// The log: standard error, each line prefixed with the local date and time
// ("2006/01/02 15:04:05 "), a line feed added when the message lacks one.
void logLine(std::string_view message);

template <class... A>
void logf(fmt::format_string<A...> f, A&&... args) {
  logLine(fmt::format(f, std::forward<A>(args)...));
}

// Logs the message and ends the process with status 1.
[[noreturn]] void fatal(std::string_view message);

template <class... A>
[[noreturn]] void fatalf(fmt::format_string<A...> f, A&&... args) {
  fatal(fmt::format(f, std::forward<A>(args)...));
}

// Standard output for user-facing lines; flushed at once so the console
// and anything reading the pipe see lines as they happen.
void outLine(std::string_view text);

template <class... A>
void outf(fmt::format_string<A...> f, A&&... args) {
  outLine(fmt::format(f, std::forward<A>(args)...));
}

// Receives every log message (without prefix and trailing line feed) in
// addition to standard error; for tests. Pass an empty function to remove.
// It is called outside the log's lock, so a line logged while it is being
// removed may still reach it: it must own what it writes to.
void setLogObserver(std::function<void(std::string_view)> observer);

// The local-time prefix for a given time, exposed for tests.
std::string logPrefix(std::time_t t);

}  // namespace vl
