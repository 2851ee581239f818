/*
 * Builds cancellation scopes and timed waits on a one-shot signal. A wait registers a listener per
 * signal and sleeps on its own condition variable; ending a scope records its error, then fires
 * its done signal, whose listeners wake waiters and end child scopes in turn. One detached timer
 * thread ends scopes whose deadline passes. Locks are released before listeners run, because a
 * listener may lock the state of the scope that fired it.
 */
#include "common/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vl {

// ---- Signal ----

struct Signal::State {
  mutable std::mutex mu;
  bool fired = false;
  // Ids start at 1 because listen returns 0 for a function that already ran.
  std::uint64_t nextId = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> listeners;
};

Signal::Signal() : state_(std::make_shared<State>()) {}

void Signal::fire() const {
  std::vector<std::pair<std::uint64_t, std::function<void()>>> ls;
  {
    std::lock_guard lock(state_->mu);
    if (state_->fired) return;
    state_->fired = true;
    // Taking the list out under the lock lets the functions run without it; a listen call from
    // here on sees fired and runs its function itself.
    ls.swap(state_->listeners);
  }
  for (auto& [id, fn] : ls) fn();
}

bool Signal::fired() const {
  std::lock_guard lock(state_->mu);
  return state_->fired;
}

std::uint64_t Signal::listen(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->fired) {
      std::uint64_t id = state_->nextId++;
      state_->listeners.emplace_back(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

// A function that fire has already taken out may still run after this returns, so what it captures
// must stay valid beyond this call.
void Signal::unlisten(std::uint64_t id) const {
  if (id == 0) return;
  std::lock_guard lock(state_->mu);
  auto& ls = state_->listeners;
  for (auto it = ls.begin(); it != ls.end(); ++it) {
    if (it->first == id) {
      ls.erase(it);
      return;
    }
  }
}

bool Signal::waitFor(Clock::duration timeout) const {
  Signal self = *this;
  return waitAny(std::span<const Signal>(&self, 1), Clock::now() + timeout).has_value();
}

void Signal::wait() const {
  Signal self = *this;
  waitAny(std::span<const Signal>(&self, 1));
}

std::optional<std::size_t> waitAny(std::span<const Signal> signals,
                                   std::optional<Clock::time_point> deadline) {
  struct Waker {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::size_t> which;
  };
  // Shared with the listeners, since one may still be running in another thread's fire after this
  // wait has returned.
  auto w = std::make_shared<Waker>();
  std::vector<std::uint64_t> ids;
  ids.reserve(signals.size());
  for (std::size_t i = 0; i < signals.size(); ++i) {
    ids.push_back(signals[i].listen([w, i] {
      std::lock_guard lock(w->mu);
      // The first signal recorded wins. Among signals already fired on entry, the lowest index
      // reports first, because listen runs the function at once in loop order.
      if (!w->which) w->which = i;
      w->cv.notify_all();
    }));
  }
  std::optional<std::size_t> result;
  {
    std::unique_lock lock(w->mu);
    if (deadline) {
      w->cv.wait_until(lock, *deadline, [&] { return w->which.has_value(); });
    } else {
      w->cv.wait(lock, [&] { return w->which.has_value(); });
    }
    result = w->which;
  }
  for (std::size_t i = 0; i < signals.size(); ++i) signals[i].unlisten(ids[i]);
  return result;
}

// ---- Context ----

Error canceledError() { return Error("context canceled", ErrorCode::canceled); }
Error deadlineExceededError() {
  return Error("context deadline exceeded", ErrorCode::deadline_exceeded);
}

struct Context::State {
  std::mutex mu;
  std::optional<Error> err;
  Signal done;
  std::optional<Clock::time_point> deadline;
  // Listener on the parent's done signal, removed when this scope ends first.
  Signal parentDone;
  std::uint64_t parentListener = 0;

  void cancel(const Error& e) {
    std::uint64_t listener;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = e;
      listener = parentListener;
    }
    // The error is stored before the signal fires, so a waiter woken by it finds err() set. mu
    // must be free by now because a child's listener locks it to copy the error.
    parentDone.unlisten(listener);
    done.fire();
  }
};

namespace {

// One thread ends every scope whose deadline has passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives until exit
    return *t;
  }

  // Holds the scope weakly so that a pending deadline does not keep it alive. The notify makes the
  // thread look again, as the new entry may be earlier than the one it sleeps for.
  void add(Clock::time_point when, std::weak_ptr<Context::State> s) {
    std::lock_guard lock(mu_);
    entries_.emplace(when, std::move(s));
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      if (Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto weak = first->second;
      entries_.erase(first);
      // Cancelling runs listeners; with mu_ still held, one that called add would deadlock.
      lock.unlock();
      if (auto s = weak.lock()) s->cancel(deadlineExceededError());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context::State>> entries_;
  bool started_ = false;
};

std::shared_ptr<Context::State> childOf(const std::shared_ptr<Context::State>& parent) {
  auto child = std::make_shared<Context::State>();
  {
    std::lock_guard lock(parent->mu);
    child->deadline = parent->deadline;
  }
  child->parentDone = parent->done;
  std::weak_ptr<Context::State> weakChild = child;
  std::weak_ptr<Context::State> weakParent = parent;
  // Called without the parent's lock: if the parent has already ended, the listener runs at once
  // on this thread, takes that lock and ends the child before it is returned. The weak pointers
  // keep the parent's signal from holding the child alive.
  auto id = parent->done.listen([weakChild, weakParent] {
    auto c = weakChild.lock();
    auto p = weakParent.lock();
    if (!c) return;
    std::optional<Error> e;
    if (p) {
      std::lock_guard lock(p->mu);
      e = p->err;
    }
    c->cancel(e ? *e : canceledError());
  });
  {
    std::lock_guard lock(child->mu);
    child->parentListener = id;
  }
  return child;
}

}  // namespace

Context::Context() : state_(std::make_shared<State>()) {}

std::optional<Error> Context::err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

Signal Context::doneSignal() const { return state_->done; }

std::optional<Clock::time_point> Context::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

std::pair<Context, CancelFunc> withCancel(const Context& parent) {
  auto child = childOf(parent.state_);
  std::weak_ptr<Context::State> weak = child;
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->cancel(canceledError());
  };
  return {Context(child), cancel};
}

std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock::time_point deadline) {
  auto child = childOf(parent.state_);
  bool own = false;
  {
    std::lock_guard lock(child->mu);
    // A child can shorten the inherited deadline but not extend it: with 5 s left on the parent,
    // asking for 10 s keeps 5 s and adds no timer entry, as the parent's end reaches the child.
    if (!child->deadline || deadline < *child->deadline) {
      child->deadline = deadline;
      own = true;
    }
  }
  if (own) {
    if (Clock::now() >= deadline) {
      child->cancel(deadlineExceededError());
    } else {
      DeadlineTimer::instance().add(deadline, child);
    }
  }
  std::weak_ptr<Context::State> weak = child;
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->cancel(canceledError());
  };
  return {Context(child), cancel};
}

Result<void> sleepFor(const Context& ctx, Clock::duration d) {
  Signal done = ctx.doneSignal();
  if (waitAny(std::span<const Signal>(&done, 1), Clock::now() + d)) return fail(*ctx.err());
  return {};
}

Result<void> waitSignal(const Context& ctx, const Signal& s) {
  // s comes first so that success wins when both have already fired.
  Signal both[2] = {s, ctx.doneSignal()};
  auto which = waitAny(both);
  if (which == 0u) return {};
  return fail(*ctx.err());
}

std::string formatDuration(Clock::duration d) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(d).count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  unsigned long long u = ns < 0 ? static_cast<unsigned long long>(-ns) : ns;
  auto frac = [](unsigned long long v, unsigned long long unit) {
    std::string s = std::to_string(v / unit);
    unsigned long long rem = v % unit;
    if (rem) {
      // Adding unit keeps the leading zeros: 1,050,000 ns in ms leaves 50,000, the sum 1050000
      // loses its first digit to give "050000", and trimming yields "1.05".
      std::string f = std::to_string(rem + unit).substr(1);  // zero-padded
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (u < 1000ULL) return sign + std::to_string(u) + "ns";
  if (u < 1000000ULL) return sign + frac(u, 1000ULL) + "µs";
  if (u < 1000000000ULL) return sign + frac(u, 1000000ULL) + "ms";
  std::string out = sign;
  unsigned long long h = u / 3600000000000ULL;
  u %= 3600000000000ULL;
  unsigned long long m = u / 60000000000ULL;
  u %= 60000000000ULL;
  if (h) out += std::to_string(h) + "h";
  // Minutes appear after hours even when zero, so 3,600 s gives "1h0m0s", while 90 s gives
  // "1m30s".
  if (h || m) out += std::to_string(m) + "m";
  out += frac(u, 1000000000ULL) + "s";
  return out;
}

}  // namespace vl
