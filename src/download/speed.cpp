#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "common/log.hpp"
#include "download/manager.hpp"
#include "download/speed.hpp"

namespace vl::download {

std::int64_t DownloadManager::GetEffectiveSpeedLimit() const {
  std::shared_lock lock(mu_);
  return dynamicSpeedLimit_ > 0 ? dynamicSpeedLimit_ : speedLimit_;
}

void DownloadManager::SetDynamicSpeedLimit(std::int64_t limit) {
  std::unique_lock lock(mu_);
  dynamicSpeedLimit_ = limit;
  logf("[DownloadManager] Dynamic speed limit set to: {} bytes/s\n", limit);
}

std::int64_t DownloadManager::BytesTransferred() const {
  return bytesTransferred_.load(std::memory_order_relaxed);
}

Clock::duration pacingDelay(PacingWindow& w, std::int64_t n, std::int64_t limit,
                            Clock::duration minAge, Clock::time_point now) {
  using std::chrono::nanoseconds;
  if (limit <= 0) return Clock::duration::zero();
  w.bytes += n;
  const auto age = std::max(now - w.start, Clock::duration::zero());
  const auto seconds = [](Clock::duration d) {
    return static_cast<double>(std::chrono::duration_cast<nanoseconds>(d).count()) / 1e9;
  };
  // A young window sleeps only once it is ahead by more than its minimum age
  // allows: workers catching up on a backlog (slow threads, full socket
  // buffers) would otherwise pass it all before any window grows old.
  if (age <= minAge &&
      (minAge == Clock::duration::zero() ||
       static_cast<double>(w.bytes) <= seconds(minAge) * static_cast<double>(limit))) {
    return Clock::duration::zero();
  }
  // A long window under a huge limit must not overflow the allowance.
  double allowedReal = seconds(age) * static_cast<double>(limit);
  constexpr double kMax = 9.2e18;
  std::int64_t allowed = allowedReal >= kMax ? std::numeric_limits<std::int64_t>::max()
                                             : static_cast<std::int64_t>(allowedReal);
  if (w.bytes <= allowed) return Clock::duration::zero();
  double pauseNs =
      static_cast<double>(w.bytes - allowed) / static_cast<double>(limit) * 1e9;
  // Capped far beyond any real pause so that the window's start cannot overflow.
  constexpr double kMaxPauseNs = 1e18;
  auto pause = std::chrono::duration_cast<Clock::duration>(
      nanoseconds(static_cast<std::int64_t>(std::min(pauseNs, kMaxPauseNs))));
  // The window restarts once the sleep is over, even when there is none.
  w.start = now + pause;
  w.bytes = 0;
  return pause;
}

void DownloadManager::pace(PacingWindow& w, std::int64_t n, Clock::duration minAge,
                           const Context& ctx) const {
  bytesTransferred_.fetch_add(n, std::memory_order_relaxed);
  auto delay = pacingDelay(w, n, GetEffectiveSpeedLimit(), minAge, Clock::now());
  // A pause takes effect at the next block; a cancellation ends the sleep.
  if (delay > Clock::duration::zero()) (void)sleepFor(ctx, delay);
}

Clock::duration SharedPacer::book(std::int64_t n, std::int64_t limit, Clock::time_point now) {
  std::lock_guard lk(mu_);
  if (limit <= 0) {
    // No credit piles up while nothing is limited.
    due_.reset();
    return Clock::duration::zero();
  }
  Clock::time_point due = std::max(due_.value_or(now), now - burst_);
  due += std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(n) / static_cast<double>(limit)));
  due_ = due;
  return due > now ? due - now : Clock::duration::zero();
}

void DownloadManager::pace(SharedPacer& p, std::int64_t n, const Context& ctx) const {
  bytesTransferred_.fetch_add(n, std::memory_order_relaxed);
  auto delay = p.book(n, GetEffectiveSpeedLimit(), Clock::now());
  if (delay > Clock::duration::zero()) (void)sleepFor(ctx, delay);
}

}  // namespace vl::download
