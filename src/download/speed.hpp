#pragma once

// Pacing of transfers under a speed limit.

#include <cstdint>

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

}  // namespace vl::download
