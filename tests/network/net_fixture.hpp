#pragma once

// Interface lists and addresses the tests hand to a monitor in place of the
// machine's, and a record of the calls a monitor makes to its callbacks.

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "network/monitor.hpp"
#include "support/support.hpp"

namespace vl::test {

using platform::DeviceKind;
using platform::InterfaceAddress;
using platform::NetInterface;

inline NetInterface iface(std::string name, bool up = true, bool loopback = false,
                          DeviceKind kind = DeviceKind::Other, bool physical = false) {
  return NetInterface{std::move(name), up, loopback, kind, physical};
}

inline InterfaceAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  InterfaceAddress x;
  x.bytes[0] = a;
  x.bytes[1] = b;
  x.bytes[2] = c;
  x.bytes[3] = d;
  return x;
}

inline InterfaceAddress v6(std::initializer_list<std::uint8_t> bytes) {
  InterfaceAddress x;
  x.v6 = true;
  std::copy(bytes.begin(), bytes.end(), x.bytes.begin());
  return x;
}

// The machine's network as the test sets it; safe to change while a
// monitor reads it.
class FakeNet {
 public:
  void set(std::vector<NetInterface> ifs, std::vector<InterfaceAddress> addrs) {
    std::lock_guard lock(mu_);
    ifs_ = std::move(ifs);
    addrs_ = std::move(addrs);
  }
  void failEnumeration(bool f) {
    std::lock_guard lock(mu_);
    fail_ = f;
  }

  // Options reading this network, probing `probeURL`, without OS notices.
  network::MonitorOptions options(std::string probeURL) {
    network::MonitorOptions o;
    o.testURL = std::move(probeURL);
    o.probeTimeout = std::chrono::seconds(10);
    o.listInterfaces = [this]() -> Result<std::vector<NetInterface>> {
      std::lock_guard lock(mu_);
      if (fail_) return fail("enumeration failed");
      return ifs_;
    };
    o.listAddresses = [this]() -> Result<std::vector<InterfaceAddress>> {
      std::lock_guard lock(mu_);
      if (fail_) return fail("enumeration failed");
      return addrs_;
    };
    o.watchChanges = nullptr;
    return o;
  }

 private:
  std::mutex mu_;
  std::vector<NetInterface> ifs_;
  std::vector<InterfaceAddress> addrs_;
  bool fail_ = false;
};

// Every callback call as a line: "change wifi/true/1.2.3.4 -> ...",
// "disconnect", "reconnect".
class CallRecord {
 public:
  void attach(network::Monitor& m) {
    m.SetCallbacks(
        [this](network::NetworkState o, network::NetworkState n) {
          add("change " + brief(o) + " -> " + brief(n));
        },
        [this] { add("disconnect"); }, [this] { add("reconnect"); });
  }
  static std::string brief(const network::NetworkState& s) {
    return s.Type + "/" + (s.Connected ? "up" : "down") + "/" + s.IP;
  }
  void add(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The calls sorted, for comparison where their order is not promised.
  std::vector<std::string> sorted() const {
    auto c = calls();
    std::sort(c.begin(), c.end());
    return c;
  }
  bool waitFor(std::size_t n) const {
    return eventually([&] { return calls().size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace vl::test
