#pragma once

// What the operating system tells about the machine's network: interfaces,
// their addresses and traffic counters, and notice of changes to them.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace vl::platform {

// What the OS itself knows about a device, independent of its name.
enum class DeviceKind {
  Other,     // nothing known (bridges, virtual pairs, tunnels ...)
  Wireless,  // an 802.11 device
  Wwan,      // a mobile broadband modem
  Ethernet,  // the OS reports an Ethernet interface (Windows)
};

struct NetInterface {
  std::string name;
  // Administratively up and with a working link (carrier).
  bool up = false;
  bool loopback = false;
  DeviceKind kind = DeviceKind::Other;
  // A hardware device of Ethernet type; weaker than `kind`, tried only
  // when the name says nothing.
  bool physical = false;
};

// One address of an interface; IPv4 uses the first four bytes.
struct InterfaceAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
};

// The interfaces in the platform's order.
Result<std::vector<NetInterface>> listNetInterfaces();

// The addresses of all interfaces in the platform's order.
Result<std::vector<InterfaceAddress>> listInterfaceAddresses();

struct InterfaceCounters {
  std::string name;
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
};

// Cumulative byte counters of every up, non-loopback interface.
Result<std::vector<InterfaceCounters>> readInterfaceCounters();

// Calls a function after each change of the machine's links or addresses,
// from a thread of its own. Destroying the watch stops it; once the
// destructor returns the function is not called again.
class NetChangeWatch {
 public:
  virtual ~NetChangeWatch() = default;
};

// Fails where the OS offers no such notice or it cannot be set up; callers
// then rely on polling alone.
Result<std::unique_ptr<NetChangeWatch>> watchNetChanges(std::function<void()> onChange);

}  // namespace vl::platform
