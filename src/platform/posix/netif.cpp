/*
 * Lists network interfaces, their addresses and traffic counters, and watches for changes to them.
 * The lists come from getifaddrs; on Linux classify refines each interface from /sys, and
 * readInterfaceCounters uses the interface list to choose which lines of the kernel's counter
 * table to keep. watchNetChanges hands a netlink socket and a wake pipe to NetlinkWatch, whose
 * thread turns messages into callbacks until the destructor writes to the pipe. Elsewhere,
 * counters and watching return an error.
 */
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <istream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "platform/netif.hpp"
#include "sys/descriptors.hpp"

namespace vl::platform {

namespace {

namespace fs = std::filesystem;

// Owns the getifaddrs list for one call. Names and addresses must be copied out of it, since its
// memory goes with this object.
struct IfAddrs {
  ifaddrs* list = nullptr;
  ~IfAddrs() {
    if (list != nullptr) ::freeifaddrs(list);
  }
};

// Reading up to a NUL takes the whole text, newlines included. A file that cannot be opened gives
// an empty string, which the callers treat as no information.
std::string readSmall(const fs::path& p) {
  auto in = sys::openReadStream(p);
  std::string s;
  if (in) std::getline(*in, s, '\0');
  return s;
}

#ifdef __linux__
// /sys shows the network namespace it was mounted in, which need not be
// this thread's; its entry is trusted only when the index agrees.
bool sysfsMatches(const fs::path& dir, const std::string& name) {
  unsigned idx = ::if_nametoindex(name.c_str());
  if (idx == 0) return false;
  std::string s = readSmall(dir / "ifindex");
  try {
    // stoul stops at the trailing newline, so "3\n" equals index 3; text that does not start with
    // a number throws and counts as no match.
    return !s.empty() && std::stoul(s) == idx;
  } catch (const std::exception&) {
    return false;
  }
}

// Wireless and WWAN devices return before `physical` is set, so that field keeps its default for
// them.
void classify(NetInterface& ni) {
  fs::path dir = fs::path("/sys/class/net") / ni.name;
  std::error_code ec;
  if (!fs::exists(dir, ec) || !sysfsMatches(dir, ni.name)) return;
  if (fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec)) {
    ni.kind = DeviceKind::Wireless;
    return;
  }
  std::istringstream uevent(readSmall(dir / "uevent"));
  for (std::string line; std::getline(uevent, line);) {
    if (line == "DEVTYPE=wwan") {
      ni.kind = DeviceKind::Wwan;
      return;
    }
  }
  // ARPHRD_ETHER with a device behind it: a real network card.
  std::string type = readSmall(dir / "type");
  while (!type.empty() && (type.back() == '\n' || type.back() == ' ')) type.pop_back();
  // Bridges and veth pairs also report type 1 but have no device entry.
  ni.physical = type == "1" && fs::exists(dir / "device", ec);
}
#else
void classify(NetInterface&) {}
#endif

}  // namespace

Result<std::vector<NetInterface>> listNetInterfaces() {
  IfAddrs a;
  if (::getifaddrs(&a.list) != 0) return fail(systemError("getifaddrs", "", errno));
  std::vector<NetInterface> out;
  for (ifaddrs* p = a.list; p != nullptr; p = p->ifa_next) {
    if (p->ifa_name == nullptr) continue;
    bool seen = false;
    // getifaddrs gives an entry per address, so an interface with both IPv4 and IPv6 comes up
    // several times; its first entry supplies the flags.
    for (const auto& n : out) seen = seen || n.name == p->ifa_name;
    if (seen) continue;
    NetInterface ni;
    ni.name = p->ifa_name;
    ni.up = (p->ifa_flags & IFF_UP) != 0 && (p->ifa_flags & IFF_RUNNING) != 0;
    ni.loopback = (p->ifa_flags & IFF_LOOPBACK) != 0;
    out.push_back(std::move(ni));
  }
  for (auto& ni : out) classify(ni);
  return out;
}

Result<std::vector<InterfaceAddress>> listInterfaceAddresses() {
  IfAddrs a;
  if (::getifaddrs(&a.list) != 0) return fail(systemError("getifaddrs", "", errno));
  std::vector<InterfaceAddress> out;
  for (ifaddrs* p = a.list; p != nullptr; p = p->ifa_next) {
    // An interface without an address has a null ifa_addr, which must be skipped before the family
    // is read.
    if (p->ifa_addr == nullptr) continue;
    InterfaceAddress ia;
    if (p->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(p->ifa_addr);
      std::memcpy(ia.bytes.data(), &sin->sin_addr, 4);
    } else if (p->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(p->ifa_addr);
      ia.v6 = true;
      std::memcpy(ia.bytes.data(), &sin6->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(ia);
  }
  return out;
}

Result<std::vector<InterfaceCounters>> readInterfaceCounters() {
#ifdef __linux__
  auto ifs = listNetInterfaces();
  if (!ifs) return fail(ifs.error());
  // The calling thread's namespace, which may differ from the process's.
  auto stream = sys::openReadStream("/proc/thread-self/net/dev");
  if (!stream) stream = sys::openReadStream("/proc/net/dev");
  if (!stream) return fail(systemError("open", "/proc/net/dev", errno));
  std::istream& in = *stream;
  std::vector<InterfaceCounters> out;
  std::string line;
  std::getline(in, line);  // two header lines
  std::getline(in, line);
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    bool counted = false;
    for (const auto& ni : *ifs) counted = counted || (ni.name == name && ni.up && !ni.loopback);
    if (!counted) continue;
    std::istringstream fields(line.substr(colon + 1));
    std::uint64_t v[9] = {};
    for (auto& x : v) fields >> x;
    // A line with fewer than nine numbers leaves the stream in a failed state and is skipped
    // whole.
    if (!fields) continue;
    // Receive bytes is the first field, transmit bytes the ninth.
    out.push_back({name, v[0], v[8]});
  }
  return out;
#else
  return fail("interface counters are not available here");
#endif
}

#ifdef __linux__
namespace {

// Owns the socket and both pipe ends from construction on, so even a failed start gets them closed
// by the destructor. The callback runs on thread_ and must not destroy this object, because the
// thread would then have to join itself.
class NetlinkWatch final : public NetChangeWatch {
 public:
  NetlinkWatch(int sock, int wakeRead, int wakeWrite, std::function<void()> fn)
      : sock_(sock), wakeRead_(wakeRead), wakeWrite_(wakeWrite), fn_(std::move(fn)) {}

  Result<void> start() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return fail("cannot start the network watch: {}", e.what());
    }
    return {};
  }

  ~NetlinkWatch() override {
    // The order matters: the byte wakes poll, join waits until run has returned, and only then may
    // the descriptors that run uses be closed. After a failed start there is no thread to join.
    if (thread_.joinable()) {
      char b = 1;
      while (::write(wakeWrite_, &b, 1) < 0 && errno == EINTR) {
      }
      thread_.join();
    }
    ::close(sock_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
  }

 private:
  void run() {
    char buf[16384];
    for (;;) {
      pollfd fds[2] = {{sock_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the socket, so a stop wins over messages still waiting.
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      bool any = false;
      // Drains what is queued, so that five messages waiting together give one callback, not five.
      // Their content is dropped: the callback learns only that something changed and has to query
      // the state itself.
      for (;;) {
        ssize_t n = ::recv(sock_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          any = true;
          continue;
        }
        // A full socket buffer lost messages: something changed all the same.
        if (n < 0 && errno == ENOBUFS) {
          any = true;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      if (any) fn_();
    }
  }

  int sock_, wakeRead_, wakeWrite_;
  std::function<void()> fn_;
  std::thread thread_;
};

}  // namespace
#endif

Result<std::unique_ptr<NetChangeWatch>> watchNetChanges(std::function<void()> onChange) {
#ifdef __linux__
  int sock = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (sock < 0) return fail(systemError("socket", "netlink", errno));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  // Subscribes to link changes and to IPv4 and IPv6 address changes; route changes alone bring no
  // notice.
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(sock);
    return fail(systemError("bind", "netlink", e));
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(sock);
    return fail(systemError("pipe", "", e));
  }
  auto w = std::make_unique<NetlinkWatch>(sock, wake[0], wake[1], std::move(onChange));
  if (auto r = w->start(); !r) return fail(r.error());
  return std::unique_ptr<NetChangeWatch>(std::move(w));
#else
  (void)onChange;
  return fail("network change notices are not available here");
#endif
}

}  // namespace vl::platform
