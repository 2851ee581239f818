/*
 * Samples cumulative byte counters on a loop thread and turns their rate into a throttle level
 * with a speed limit. Each pass runs checkAndAdjust, which updates activityDelta_, lets
 * calculateThrottleLevel pick a level from it and passes that to applyThrottleLevel, where the
 * cooldown may hold it back. The getters read the results under a shared lock on mu_, and a level
 * change is told to the callback through tasks_. As started_ and stopRequested_ are not cleared, a
 * throttler runs once.
 */
#include "network/throttler.hpp"

#include <system_error>

#include "common/log.hpp"

namespace vl::network {

std::string_view String(ThrottleLevel l) {
  switch (l) {
    case ThrottleLevel::None: return "none";
    case ThrottleLevel::Light: return "light";
    case ThrottleLevel::Medium: return "medium";
    case ThrottleLevel::Heavy: return "heavy";
  }
  return "unknown";
}

// More traffic means a lower limit: at 3 MiB/s the rate is above the 2 MiB/s threshold but not the
// 5 MiB/s one, so the level is medium and the limit 5 MiB/s.
ThrottleConfig DefaultThrottleConfig() {
  return ThrottleConfig{
      .HighActivityThreshold = 5 * 1024 * 1024,
      .MediumActivityThreshold = 2 * 1024 * 1024,
      .LowActivityThreshold = 500 * 1024,
      .NoneSpeedLimit = 0,
      .LightSpeedLimit = 10 * 1024 * 1024,
      .MediumSpeedLimit = 5 * 1024 * 1024,
      .HeavySpeedLimit = 2 * 1024 * 1024,
      .CooldownPeriod = 5s,
  };
}

SmartThrottler::SmartThrottler(ThrottleConfig config, ThrottlerOptions opts)
    : config_(config), opts_(std::move(opts)), speedLimit_(config.NoneSpeedLimit) {}

std::unique_ptr<SmartThrottler> NewSmartThrottler(ThrottleConfig config, ThrottlerOptions opts) {
  return std::make_unique<SmartThrottler>(config, std::move(opts));
}

SmartThrottler::~SmartThrottler() {
  // The loop has to end before the wait, or it could still queue callbacks.
  Stop();
  tasks_.wait();
}

void SmartThrottler::SetOnThrottleChange(ThrottleCallback cb) {
  std::unique_lock lock(mu_);
  onThrottleChange_ = std::move(cb);
}

std::int64_t SmartThrottler::GetSpeedLimit() const {
  std::shared_lock lock(mu_);
  return speedLimit_;
}

ThrottleLevel SmartThrottler::GetLevel() const {
  std::shared_lock lock(mu_);
  return currentLevel_;
}

std::int64_t SmartThrottler::GetActivityRate() const {
  std::shared_lock lock(mu_);
  return activityDelta_;
}

void SmartThrottler::Reset() {
  std::unique_lock lock(mu_);
  currentLevel_ = ThrottleLevel::None;
  speedLimit_ = config_.NoneSpeedLimit;
  // lastActivity_ stays, so the next pass still measures from the latest sample and may raise the
  // level again at once.
  activityDelta_ = 0;
  lastChangeTime_.reset();
}

void SmartThrottler::Start() {
  std::lock_guard life(lifeMu_);
  {
    std::lock_guard lock(loopMu_);
    if (started_ || stopRequested_) return;
    started_ = true;
  }
  try {
    loop_ = std::thread([this] { monitorLoop(); });
  } catch (const std::system_error& e) {
    logf("[Throttler] Cannot start: {}", e.what());
  }
}

void SmartThrottler::Stop() {
  std::lock_guard life(lifeMu_);
  {
    std::lock_guard lock(loopMu_);
    stopRequested_ = true;
  }
  loopCv_.notify_all();
  if (loop_.joinable()) loop_.join();
}

NetworkActivity SmartThrottler::getNetworkActivity() {
  NetworkActivity a;
  // Without counters both totals stay 0, which gives a rate of 0.
  if (opts_.counters) std::tie(a.BytesSent, a.BytesReceived) = opts_.counters();
  a.Timestamp = opts_.now();
  return a;
}

void SmartThrottler::monitorLoop() {
  {
    // The baseline for the first pass; without it, that pass would count the whole cumulative
    // totals as new traffic.
    auto first = getNetworkActivity();
    std::unique_lock lock(mu_);
    lastActivity_ = first;
  }
  const auto interval = opts_.sampleInterval;
  auto nextTick = Clock::now() + interval;
  for (;;) {
    {
      std::unique_lock lock(loopMu_);
      // Returns the predicate's value: false means the tick is due, true means stop. Spurious
      // wake-ups go back to waiting.
      if (!loopCv_.wait_until(lock, nextTick, [&] { return stopRequested_; })) {
        // Missed ticks do not pile up.
        auto now = Clock::now();
        while (nextTick <= now) nextTick += interval;
      } else {
        return;
      }
    }
    checkAndAdjust();
  }
}

void SmartThrottler::checkAndAdjust() {
  NetworkActivity current = getNetworkActivity();
  {
    std::unique_lock lock(mu_);
    double seconds =
        std::chrono::duration<double>(current.Timestamp - lastActivity_.Timestamp).count();
    // Guards the division; when the clock has not moved, the previous rate stands.
    if (seconds > 0) {
      auto bytes = (current.BytesSent + current.BytesReceived) -
                   (lastActivity_.BytesSent + lastActivity_.BytesReceived);
      // 3,000,000 bytes in 1.5s give 2,000,000 bytes/s, which is light by the default thresholds.
      // Totals that drop give a negative rate.
      activityDelta_ = static_cast<std::int64_t>(static_cast<double>(bytes) / seconds);
    }
    lastActivity_ = current;
  }
  // Called after the block has released mu_, because both methods lock it themselves.
  applyThrottleLevel(calculateThrottleLevel());
}

ThrottleLevel SmartThrottler::calculateThrottleLevel() const {
  std::shared_lock lock(mu_);
  // Checked from the top down, so the thresholds must be in descending order. A rate equal to a
  // threshold stays in the level below.
  if (activityDelta_ > config_.HighActivityThreshold) return ThrottleLevel::Heavy;
  if (activityDelta_ > config_.MediumActivityThreshold) return ThrottleLevel::Medium;
  if (activityDelta_ > config_.LowActivityThreshold) return ThrottleLevel::Light;
  return ThrottleLevel::None;
}

void SmartThrottler::applyThrottleLevel(ThrottleLevel level) {
  std::unique_lock lock(mu_);
  auto now = opts_.now();
  // A level held back is not remembered; a later pass works it out afresh. With a 5s cooldown and
  // a change at 10s, a new level is dropped at 13s and accepted at 15s.
  if (lastChangeTime_ && now - *lastChangeTime_ < config_.CooldownPeriod) return;
  if (level == currentLevel_) return;
  std::int64_t limit = 0;
  switch (level) {
    case ThrottleLevel::None: limit = config_.NoneSpeedLimit; break;
    case ThrottleLevel::Light: limit = config_.LightSpeedLimit; break;
    case ThrottleLevel::Medium: limit = config_.MediumSpeedLimit; break;
    case ThrottleLevel::Heavy: limit = config_.HeavySpeedLimit; break;
  }
  ThrottleLevel old = currentLevel_;
  currentLevel_ = level;
  speedLimit_ = limit;
  lastChangeTime_ = now;
  outf("[Throttler] Level changed: {} -> {} (speed limit: {} bytes/s)\n", String(old),
       String(level), limit);
  if (onThrottleChange_) {
    tasks_.spawn([cb = onThrottleChange_, level, limit] { cb(level, limit); });
  }
}

}  // namespace vl::network
