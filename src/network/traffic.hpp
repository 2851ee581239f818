#pragma once

// The traffic of the machine that is not the launcher's own, as one
// cumulative byte count: what the smart throttler samples when
// "smart_throttle" is on.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "platform/netif.hpp"

namespace vl::network {

struct TrafficOptions {
  // Counters of the up, non-loopback interfaces.
  std::function<Result<std::vector<platform::InterfaceCounters>>()> readCounters =
      platform::readInterfaceCounters;
  // Cumulative bytes the launcher moved itself (the download manager's).
  std::function<std::int64_t()> ownBytes;
  // Headers and acknowledgements that our own bytes cost on the wire.
  double ownOverhead = 0.06;
};

class OtherTraffic {
 public:
  explicit OtherTraffic(TrafficOptions opts = {});

  // Bytes received and sent by the machine since the first call, less our
  // own. Never decreases: a sample that would lower it adds nothing, and an
  // interface that appears or whose counter restarts counts from there.
  std::int64_t total();

 private:
  TrafficOptions opts_;
  std::mutex mu_;
  bool primed_ = false;
  std::map<std::string, std::uint64_t> last_;  // per interface: received + sent
  std::int64_t lastOwn_ = 0;
  std::int64_t total_ = 0;
};

}  // namespace vl::network
