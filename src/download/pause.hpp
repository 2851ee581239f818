#pragma once

#include <mutex>

#include "common/context.hpp"
#include "common/error.hpp"

namespace vl::download {

// The pause gate shared by the chunk workers of one chunked transfer.
class PauseController {
 public:
  bool IsPaused() const;
  void Pause();
  void Reset();
  void Resume();
  // Returns at once when not paused; otherwise waits for the resume or the
  // end of the context (its error).
  Result<void> WaitForResume(const Context& ctx) const;

 private:
  mutable std::mutex mu_;
  bool paused_ = false;
  Signal pauseChan_;
  Signal resumeChan_;
};

}  // namespace vl::download
