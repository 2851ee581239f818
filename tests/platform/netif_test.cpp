/*
 * Compares three views of the network, interfaces, addresses and counters, first on the host's own
 * links and then in a network namespace with a virtual pair. The host test can rely only on
 * loopback, so it checks that the views agree with each other. The namespace test controls its
 * links, so it can check exact states and the notices that changes cause. There the watch is set
 * up before the first change and dropped before the last one, to show both when notices come and
 * when they stop.
 */
#include "platform/netif.hpp"

#include <atomic>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/netns.hpp"
#include "support/support.hpp"

namespace vl::platform {
namespace {

using vl::test::eventually;
using vl::test::NetNamespace;

// The result points into the given vector, so it lasts only until that list is assigned again or
// destroyed. Null means no interface has that name.
const NetInterface* find(const std::vector<NetInterface>& ifs, const std::string& name) {
  for (const auto& i : ifs)
    if (i.name == name) return &i;
  return nullptr;
}

TEST(NetInterfaces, LoopbackIsListedButNotCounted) {
  auto ifs = listNetInterfaces();
  ASSERT_TRUE(ifs.has_value()) << ifs.error().message();
  bool loopback = false;
  for (const auto& i : *ifs) loopback = loopback || (i.loopback && i.up);
  EXPECT_TRUE(loopback);

  auto addrs = listInterfaceAddresses();
  ASSERT_TRUE(addrs.has_value());
  bool local = false;
  for (const auto& a : *addrs)
    local = local || (!a.v6 && a.bytes[0] == 127 && a.bytes[1] == 0 && a.bytes[2] == 0 &&
                      a.bytes[3] == 1);
  EXPECT_TRUE(local);

  auto counters = readInterfaceCounters();
  ASSERT_TRUE(counters.has_value()) << counters.error().message();
  // Each counter must belong to a listed interface that is up and not loopback, so traffic between
  // local services is left out of the figures.
  for (const auto& c : *counters) {
    const NetInterface* i = find(*ifs, c.name);
    ASSERT_NE(i, nullptr) << c.name;
    EXPECT_FALSE(i->loopback) << c.name;
    EXPECT_TRUE(i->up) << c.name;
  }
}

TEST(NetInterfaces, NamespaceLinksAddressesAndChangeNotices) {
  NetNamespace ns;
  // Where the namespace cannot be set up the test is skipped, with the reason the helper gives.
  if (!ns.skipReason().empty()) GTEST_SKIP() << ns.skipReason();
  ASSERT_TRUE(ns.run("ip link add ethvl0 type veth peer name peervl0"));
  ns.enter([&] {
    // The test only polls this count and never calls into the watch to deliver notices, so the
    // callback runs alongside it and the count must be atomic.
    std::atomic<int> notices{0};
    auto watch = watchNetChanges([&] { ++notices; });
    ASSERT_TRUE(watch.has_value()) << watch.error().message();

    auto ifs = listNetInterfaces();
    ASSERT_TRUE(ifs.has_value());
    ASSERT_NE(find(*ifs, "ethvl0"), nullptr);
    EXPECT_FALSE(find(*ifs, "ethvl0")->up);
    EXPECT_EQ(find(*ifs, "ethvl0")->kind, DeviceKind::Other);
    EXPECT_FALSE(find(*ifs, "ethvl0")->physical);  // a virtual pair

    // A veth end has carrier only while its peer is up as well, so both ends are brought up before
    // the state is read again.
    ASSERT_TRUE(ns.run("ip link set peervl0 up && ip link set ethvl0 up && "
                       "ip addr add 10.77.0.2/24 dev ethvl0"));
    EXPECT_TRUE(eventually([&] { return notices > 0; }));
    // The earlier list is a snapshot and would still show the link as down.
    ifs = listNetInterfaces();
    ASSERT_TRUE(ifs.has_value());
    EXPECT_TRUE(find(*ifs, "ethvl0")->up);

    auto addrs = listInterfaceAddresses();
    ASSERT_TRUE(addrs.has_value());
    bool seen = false;
    for (const auto& a : *addrs)
      seen = seen || (!a.v6 && a.bytes[0] == 10 && a.bytes[1] == 77 && a.bytes[3] == 2);
    EXPECT_TRUE(seen);

    // Counters are this namespace's: the pair, not the host's links.
    auto counters = readInterfaceCounters();
    ASSERT_TRUE(counters.has_value());
    for (const auto& c : *counters) EXPECT_TRUE(c.name == "ethvl0" || c.name == "peervl0") << c.name;

    // The earlier changes have already raised the count, so the removal is measured against a
    // fresh baseline.
    int before = notices;
    ASSERT_TRUE(ns.run("ip addr del 10.77.0.2/24 dev ethvl0"));
    EXPECT_TRUE(eventually([&] { return notices > before; }));
    watch->reset();  // no call after the watch is gone
    // Read after the reset, so notices that arrived before it do not count against it. Taking the
    // link down is a change the watch would have reported, and the pause gives a late call time to
    // show.
    int after = notices;
    ASSERT_TRUE(ns.run("ip link set ethvl0 down"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(notices, after);
  });
}

}  // namespace
}  // namespace vl::platform
