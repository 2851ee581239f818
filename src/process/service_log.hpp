#pragma once

// The last lines a service wrote, kept so the page can show why it failed
// when nobody watched the console.

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace vl::process {

struct LogLine {
  std::string stream;  // "stdout", "stderr", or "launcher" for the launcher's own word
  std::string line;
  std::chrono::system_clock::time_point time;
};

// A bounded ring: beyond its capacity the oldest line goes.
class LogRing {
 public:
  explicit LogRing(std::size_t capacity) : capacity_(capacity) {}
  void add(LogLine l);
  std::vector<LogLine> lines() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;  // guards lines_
  std::deque<LogLine> lines_;
};

// True when something accepts a TCP connection on the port of this
// machine's loopback (IPv4, then IPv6).
bool portAccepts(int port);

}  // namespace vl::process
