/*
 * Writes log lines to standard error and user-facing lines to standard output, with one mutex over
 * both so that whole lines from different threads do not interleave. logLine builds its line
 * before locking, copies the observer while locked and calls the copy after unlocking.
 */
#include "common/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <fmt/chrono.h>

namespace vl {
namespace {

std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

std::function<void(std::string_view)>& observer() {
  static std::function<void(std::string_view)> o;
  return o;
}

}  // namespace

std::string logPrefix(std::time_t t) {
  std::tm tm = fmt::localtime(t);
  // tm_year counts from 1900 and tm_mon from 0, so March 2024 arrives as 124 and 2 and prints as
  // 2024/03.
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void logLine(std::string_view message) {
  std::string line = logPrefix(std::time(nullptr));
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::function<void(std::string_view)> obs;
  {
    std::lock_guard lock(logMutex());
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    // Calling a copy after the unlock lets an observer log without deadlocking on this
    // non-recursive mutex.
    obs = observer();
  }
  if (obs) {
    std::string_view m = message;
    if (!m.empty() && m.back() == '\n') m.remove_suffix(1);
    obs(m);
  }
}

void fatal(std::string_view message) {
  logLine(message);
  std::exit(1);
}

void outLine(std::string_view text) {
  std::lock_guard lock(logMutex());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void setLogObserver(std::function<void(std::string_view)> o) {
  std::lock_guard lock(logMutex());
  observer() = std::move(o);
}

}  // namespace vl
