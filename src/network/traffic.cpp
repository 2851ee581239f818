/*
 * Samples cumulative counters under a lock and sums what grew between calls, less the launcher's
 * own share; the first call only sets the baseline.
 */
#include "network/traffic.hpp"

namespace vl::network {

OtherTraffic::OtherTraffic(TrafficOptions opts) : opts_(std::move(opts)) {}

std::int64_t OtherTraffic::total() {
  std::lock_guard lock(mu_);
  auto counters = opts_.readCounters();
  std::int64_t own = opts_.ownBytes ? opts_.ownBytes() : 0;

  std::map<std::string, std::uint64_t> now;
  std::uint64_t machine = 0;
  if (counters) {
    for (const auto& c : *counters) {
      std::uint64_t v = c.received + c.sent;
      now[c.name] = v;
      auto it = last_.find(c.name);
      // Without the v check, a restarted counter would wrap the unsigned difference to a huge
      // value.
      if (primed_ && it != last_.end() && v >= it->second) machine += v - it->second;
    }
  } else {
    // Unreadable this time: keep the old baseline, count nothing.
    now = last_;
  }
  // 1,000 machine bytes and 500 own at 0.06 overhead leave about 470.
  double other = static_cast<double>(machine) -
                 static_cast<double>(own - lastOwn_) * (1.0 + opts_.ownOverhead);
  if (primed_ && other > 0) total_ += static_cast<std::int64_t>(other);
  last_ = std::move(now);
  lastOwn_ = own;
  primed_ = true;
  return total_;
}

}  // namespace vl::network
