#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/thread.hpp"

namespace vl::download {

// Ends a transfer's request when no byte has come for `limit`. It is armed
// only while the transfer waits on the network (for the answer or for the
// next block), so a pause or a pacing sleep never counts as a stall.
//
//   StallGuard guard(ctx, opts.stallTimeout);
//   guard.arm(); auto resp = client.send(guard.context(), req); guard.disarm();
//   ... if (!resp) return fail(guard.explain(resp.error()));
class StallGuard {
 public:
  // A limit of zero or below watches nothing. The watcher thread comes from
  // `start`; see started().
  StallGuard(const Context& parent, Clock::duration limit,
             const ThreadStarter& start = vl::startThread);
  ~StallGuard();
  StallGuard(const StallGuard&) = delete;
  StallGuard& operator=(const StallGuard&) = delete;

  // Whether the watcher could be started; a transfer without it must not
  // begin.
  Result<void> started() const;

  // The request's context: it ends with the parent, or when a stall is seen.
  const Context& context() const { return ctx_; }

  // A wait for data begins; the limit counts from now.
  void arm();
  // The wait has ended.
  void disarm();

  // Whether the guard ended the request (and the parent has not ended).
  bool stalled() const;
  // The error of a wait that ended: the stall's own error when the guard
  // ended the request, otherwise `e` unchanged.
  Error explain(const Error& e) const;

 private:
  void watch();

  Context parent_;
  Context ctx_;
  CancelFunc cancel_;
  Clock::duration limit_;

  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  bool armed_ = false;
  bool stalled_ = false;
  bool stopping_ = false;
  Clock::time_point deadline_;
  std::optional<Error> startError_;
  std::thread watcher_;
};

}  // namespace vl::download
