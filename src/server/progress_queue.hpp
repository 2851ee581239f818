#pragma once

// A bounded queue of progress events between the download manager's
// notification tasks and the broadcaster. Producers never wait.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "common/context.hpp"
#include "download/manager.hpp"

namespace vl::server {

class ProgressQueue {
 public:
  explicit ProgressQueue(std::size_t capacity) : capacity_(capacity) {}

  // False (and the event dropped) when the queue is full.
  bool tryPush(const download::ProgressEvent& ev) {
    Signal wake;
    {
      std::lock_guard lock(mu_);
      if (events_.size() >= capacity_) return false;
      events_.push_back(ev);
      wake = nonEmpty_;
      nonEmpty_ = Signal();
    }
    wake.fire();
    return true;
  }

  // The next event, or none once the context has ended.
  std::optional<download::ProgressEvent> pop(const Context& ctx) {
    for (;;) {
      Signal wake;
      {
        std::lock_guard lock(mu_);
        if (ctx.done()) return std::nullopt;
        if (!events_.empty()) {
          auto ev = std::move(events_.front());
          events_.pop_front();
          return ev;
        }
        // The next push fires this one.
        wake = nonEmpty_;
      }
      if (!waitSignal(ctx, wake)) return std::nullopt;
    }
  }

 private:
  std::mutex mu_;
  std::size_t capacity_;
  std::deque<download::ProgressEvent> events_;
  Signal nonEmpty_;
};

}  // namespace vl::server
