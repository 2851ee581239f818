#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "common/error.hpp"

namespace vl {

using Clock = std::chrono::steady_clock;

// A one-shot broadcast signal: fire() wakes every waiter, stays fired, and
// is re-armed only by replacing the object with a fresh one. Copies share
// one signal.
class Signal {
 public:
  Signal();

  void fire() const;
  bool fired() const;

  // Blocks until fired or the timeout passes; true when fired.
  bool waitFor(Clock::duration timeout) const;
  void wait() const;

  // Low-level hook used by waits: `fn` runs once when the signal fires (at
  // once, on this thread, if it already has). It must be quick and must
  // not call back into this signal. Returns an id for unlisten (0 when the
  // function already ran).
  std::uint64_t listen(std::function<void()> fn) const;
  void unlisten(std::uint64_t id) const;

  bool operator==(const Signal& o) const { return state_ == o.state_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Waits until one of the signals fires or the deadline passes. Returns the
// index of the first signal seen fired, or nullopt on time-out.
std::optional<std::size_t> waitAny(std::span<const Signal> signals,
                                   std::optional<Clock::time_point> deadline = std::nullopt);

using CancelFunc = std::function<void()>;

// Cancellation scope with an optional deadline. A child ends with its
// parent. Copies share one scope. A default-constructed Context is the
// background: never cancelled.
class Context {
 public:
  Context();

  static Context background() { return Context(); }

  // Nullopt while the scope is live; afterwards "context canceled" or
  // "context deadline exceeded".
  std::optional<Error> err() const;
  bool done() const { return err().has_value(); }

  // Fired when the scope ends.
  Signal doneSignal() const;
  std::optional<Clock::time_point> deadline() const;

  friend std::pair<Context, CancelFunc> withCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> withDeadline(const Context& parent,
                                                     Clock::time_point deadline);

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

std::pair<Context, CancelFunc> withCancel(const Context& parent);
std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock::time_point deadline);
inline std::pair<Context, CancelFunc> withTimeout(const Context& parent, Clock::duration d) {
  return withDeadline(parent, Clock::now() + d);
}

Error canceledError();
Error deadlineExceededError();

// Sleeps for `d`; ends early with the context's error when it ends first.
Result<void> sleepFor(const Context& ctx, Clock::duration d);

// Waits until `s` fires (success) or the context ends (its error).
Result<void> waitSignal(const Context& ctx, const Signal& s);

// Go-style duration text: "1s", "2s", "1.5s", "500ms", "1m30s".
std::string formatDuration(Clock::duration d);

}  // namespace vl
