#pragma once

// Turns the rate of the machine's traffic into a throttle level and the
// download speed limit of that level.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "common/context.hpp"
#include "network/tasks.hpp"
#include "sys/shared_mutex.hpp"

namespace vl::network {

using namespace std::chrono_literals;

enum class ThrottleLevel : int { None = 0, Light = 1, Medium = 2, Heavy = 3 };

// "none", "light", "medium", "heavy"; "unknown" for any other value.
std::string_view String(ThrottleLevel l);

struct NetworkActivity {
  std::int64_t BytesSent = 0;      // cumulative
  std::int64_t BytesReceived = 0;  // cumulative
  Clock::time_point Timestamp{};
};

struct ThrottleConfig {
  std::int64_t HighActivityThreshold = 0;    // bytes/s above which: heavy
  std::int64_t MediumActivityThreshold = 0;  // medium
  std::int64_t LowActivityThreshold = 0;     // light
  std::int64_t NoneSpeedLimit = 0;           // 0: no limit of the throttler's
  std::int64_t LightSpeedLimit = 0;
  std::int64_t MediumSpeedLimit = 0;
  std::int64_t HeavySpeedLimit = 0;
  Clock::duration CooldownPeriod{};  // least time between two level changes
};

ThrottleConfig DefaultThrottleConfig();

using ThrottleCallback = std::function<void(ThrottleLevel level, std::int64_t speedLimit)>;

struct ThrottlerOptions {
  Clock::duration sampleInterval = 1s;
  // Cumulative (sent, received) byte counters. By default none are counted
  // and the level stays none.
  std::function<std::pair<std::int64_t, std::int64_t>()> counters;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

class SmartThrottler {
 public:
  explicit SmartThrottler(ThrottleConfig config, ThrottlerOptions opts = {});
  ~SmartThrottler();  // stops the loop and waits for callbacks still running
  SmartThrottler(const SmartThrottler&) = delete;
  SmartThrottler& operator=(const SmartThrottler&) = delete;

  void SetOnThrottleChange(ThrottleCallback cb);
  // Starts the loop: a first sample at once, then one pass per interval.
  void Start();
  // Ends the loop; a pass under way finishes first. Safe to repeat.
  void Stop();

  std::int64_t GetSpeedLimit() const;
  ThrottleLevel GetLevel() const;
  // The latest activity rate in bytes per second.
  std::int64_t GetActivityRate() const;
  // Back to level none without telling the callback; the next change is
  // not held back by the cooldown.
  void Reset();

  // Internal steps, public for the tests.
  NetworkActivity getNetworkActivity();
  void checkAndAdjust();
  ThrottleLevel calculateThrottleLevel() const;
  void applyThrottleLevel(ThrottleLevel level);

 private:
  void monitorLoop();

  const ThrottleConfig config_;
  ThrottlerOptions opts_;

  mutable sys::SharedMutex mu_;  // everything below but the loop's fields
  ThrottleLevel currentLevel_ = ThrottleLevel::None;
  std::int64_t speedLimit_;
  NetworkActivity lastActivity_;
  std::int64_t activityDelta_ = 0;
  // Empty until the first change, which is never held back: the clock's
  // epoch may be only moments ago.
  std::optional<Clock::time_point> lastChangeTime_;
  ThrottleCallback onThrottleChange_;

  std::mutex lifeMu_;  // Start and Stop one at a time
  std::mutex loopMu_;
  std::condition_variable loopCv_;
  bool stopRequested_ = false;
  bool started_ = false;
  std::thread loop_;

  CallbackTasks tasks_;
};

std::unique_ptr<SmartThrottler> NewSmartThrottler(ThrottleConfig config,
                                                  ThrottlerOptions opts = {});

}  // namespace vl::network
