#include "network/traffic.hpp"

#include <gtest/gtest.h>

namespace vl::network {
namespace {

struct Machine {
  std::vector<platform::InterfaceCounters> counters;
  bool broken = false;
  std::int64_t own = 0;

  TrafficOptions options() {
    TrafficOptions o;
    o.readCounters = [this]() -> Result<std::vector<platform::InterfaceCounters>> {
      if (broken) return fail("unreadable");
      return counters;
    };
    o.ownBytes = [this] { return own; };
    return o;
  }
};

TEST(OtherTraffic, MachineBytesLessOurOwnNeverDecreasing) {
  Machine m;
  m.counters = {{"eth0", 5000, 1000}, {"wlan0", 100, 100}};
  m.own = 777;
  OtherTraffic t(m.options());
  EXPECT_EQ(t.total(), 0);  // the first sample is the baseline

  m.counters = {{"eth0", 5600, 1400}, {"wlan0", 100, 100}};
  EXPECT_EQ(t.total(), 1000);  // received + sent, nothing of ours

  m.counters = {{"eth0", 6600, 1460}, {"wlan0", 100, 100}};
  m.own += 1000;  // our 1000 bytes cost 1060 on the wire
  EXPECT_EQ(t.total(), 1000);

  m.counters = {{"eth0", 8600, 1460}, {"wlan0", 100, 100}};
  m.own += 1000;
  EXPECT_EQ(t.total(), 1940);

  m.own += 5000;  // more of ours than the machine saw (loopback): adds nothing
  EXPECT_EQ(t.total(), 1940);

  // wlan0 goes down and its counters restart; a new interface starts from
  // its first sample.
  m.counters = {{"eth0", 8600, 1460}, {"wwan0", 9000, 9000}};
  EXPECT_EQ(t.total(), 1940);
  m.counters = {{"eth0", 8600, 1460}, {"wwan0", 9100, 9000}, {"wlan0", 10, 10}};
  EXPECT_EQ(t.total(), 2040);
  m.counters = {{"eth0", 8600, 1460}, {"wwan0", 9100, 9000}, {"wlan0", 30, 10}};
  EXPECT_EQ(t.total(), 2060);

  m.broken = true;
  EXPECT_EQ(t.total(), 2060);
  m.broken = false;
  m.counters = {{"eth0", 8700, 1460}, {"wwan0", 9100, 9000}, {"wlan0", 30, 10}};
  EXPECT_EQ(t.total(), 2160);
}

}  // namespace
}  // namespace vl::network
