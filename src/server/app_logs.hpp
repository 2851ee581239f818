#pragma once

// What the page learns of the services beyond their running flags: the
// last lines of their output and each new one, rate-bounded, and their
// readiness.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/context.hpp"
#include "common/json.hpp"
#include "process/service_log.hpp"

namespace vl::server {

struct LogRateOptions {
  // Per service: a burst of this many lines, then this many a second; a
  // chatty service cannot flood the channel, the ring keeps every line.
  double burst = 200;
  double linesPerSecond = 50;
  // Lines held back and not yet told of are told ("app_log_dropped") once
  // the service has been silent this long, and at once when it ends.
  std::chrono::milliseconds droppedQuiet{1000};
};

// A token bucket per service.
class LogRateLimiter {
 public:
  explicit LogRateLimiter(LogRateOptions o) : o_(o) {}
  // Whether the service's line goes out; `dropped` tells how many were
  // held back since the last one that did.
  bool admit(const std::string& service, Clock::time_point now, std::uint64_t& dropped);
  // After a line was held back: true once, for the caller that is to
  // watch for the quiet spell (until flushAfterQuiet says it is done).
  bool startWatch(const std::string& service);
  // The watch's step: the count held back (zeroed) and nullopt once the
  // service has been silent for `droppedQuiet`, else how long to wait.
  std::optional<Clock::duration> flushAfterQuiet(const std::string& service, Clock::time_point now,
                                                 std::uint64_t& dropped);
  // The count held back, zeroed: for the service's end.
  std::uint64_t takeDropped(const std::string& service);

 private:
  struct Bucket {
    double tokens;
    Clock::time_point last;
    std::uint64_t dropped = 0;
    Clock::time_point lastLine;  // admitted or not
    bool watched = false;
  };
  const LogRateOptions o_;
  std::mutex mu_;  // guards buckets_
  std::map<std::string, Bucket> buckets_;
};

// {"service", "stream", "line", "time"} (RFC 3339 in UTC, milliseconds).
json::Value logLineJson(const std::string& service, const process::LogLine& l);

}  // namespace vl::server
