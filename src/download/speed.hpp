#pragma once

// Pacing of transfers under a speed limit.

#include <cstdint>
#include <mutex>
#include <optional>

#include "common/context.hpp"

namespace vl::download {

// A transfer's pacing window.
struct PacingWindow {
  Clock::time_point start = Clock::now();
  std::int64_t bytes = 0;
};

// The pacing step for a block of n bytes under `limit`: returns how long to
// sleep (zero for none) and restarts the window when a sleep is due. `now`
// is the current time; the window is left untouched without a limit.
Clock::duration pacingDelay(PacingWindow& w, std::int64_t n, std::int64_t limit,
                            Clock::duration minAge, Clock::time_point now);

// Pacing shared by the connections of one file: each block books its time
// on one timeline under a short lock, and its connection sleeps outside
// it, so the limit holds for the sum without a lock held while sleeping.
class SharedPacer {
 public:
  // Up to `burst` worth of bytes may pass before the pacing starts.
  explicit SharedPacer(Clock::duration burst) : burst_(burst) {}
  // How long the block of n bytes must wait under `limit`.
  Clock::duration book(std::int64_t n, std::int64_t limit, Clock::time_point now);

 private:
  std::mutex mu_;  // guards due_
  Clock::duration burst_;
  std::optional<Clock::time_point> due_;  // when the bytes booked so far have passed
};

}  // namespace vl::download
