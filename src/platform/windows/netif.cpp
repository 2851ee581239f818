// Windows side of the network facts: IP Helper (iphlpapi, ws2_32).

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/netif.hpp"
#include "sys/text.hpp"

namespace vl::platform {

namespace {

// A null pointer gives an empty string instead of being dereferenced.
std::string narrow(const wchar_t* w) { return w == nullptr ? std::string() : sys::fromWide(w); }

// The adapter list; the buffer grows until it fits.
Result<std::vector<unsigned char>> adapters() {
  // When the buffer is too small, the call writes the size it needs into size and the next pass
  // resizes to that: a list of 20000 bytes fails at 16384 and fits on the second try.
  ULONG size = 16384;
  std::vector<unsigned char> buf;
  for (int i = 0; i < 4; ++i) {
    buf.resize(size);
    ULONG rc = ::GetAdaptersAddresses(
        AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
        nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    // The records are linked by pointers into this same memory. Moving the vector out keeps them
    // valid; a copy would still point into the old buffer.
    if (rc == NO_ERROR) return buf;
    if (rc != ERROR_BUFFER_OVERFLOW) return fail("GetAdaptersAddresses: error {}", rc);
  }
  return fail("GetAdaptersAddresses: the list keeps growing");
}

// Mobile broadband (GSM and CDMA); mingw-w64's ipifcons.h lacks the names.
constexpr IFTYPE kIfTypeWwanPP = 243;
constexpr IFTYPE kIfTypeWwanPP2 = 244;

// Loopback adapters and tunnels end up as Other; listNetInterfaces flags loopback separately.
DeviceKind kindOf(IFTYPE t) {
  switch (t) {
    case IF_TYPE_IEEE80211: return DeviceKind::Wireless;
    case kIfTypeWwanPP:
    case kIfTypeWwanPP2: return DeviceKind::Wwan;
    case IF_TYPE_ETHERNET_CSMACD: return DeviceKind::Ethernet;
    default: return DeviceKind::Other;
  }
}

}  // namespace

// Adapters that are down and loopback ones are listed too, marked by their flags, so the caller
// has to filter.
Result<std::vector<NetInterface>> listNetInterfaces() {
  auto buf = adapters();
  if (!buf) return fail(buf.error());
  std::vector<NetInterface> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf->data()); a != nullptr;
       a = a->Next) {
    NetInterface ni;
    ni.name = narrow(a->FriendlyName);
    ni.up = a->OperStatus == IfOperStatusUp;
    ni.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    ni.kind = kindOf(a->IfType);
    out.push_back(std::move(ni));
  }
  return out;
}

// Takes the unicast addresses of each adapter, whether or not it is up. Both lists lie inside buf,
// which must outlive the walk.
Result<std::vector<InterfaceAddress>> listInterfaceAddresses() {
  auto buf = adapters();
  if (!buf) return fail(buf.error());
  std::vector<InterfaceAddress> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf->data()); a != nullptr;
       a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      InterfaceAddress ia;
      if (sa->sa_family == AF_INET) {
        std::memcpy(ia.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
      } else if (sa->sa_family == AF_INET6) {
        ia.v6 = true;
        std::memcpy(ia.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
      } else {
        continue;
      }
      out.push_back(ia);
    }
  }
  return out;
}

Result<std::vector<InterfaceCounters>> readInterfaceCounters() {
  MIB_IF_TABLE2* table = nullptr;
  if (DWORD rc = ::GetIfTable2(&table); rc != NO_ERROR) return fail("GetIfTable2: error {}", rc);
  std::vector<InterfaceCounters> out;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IF_ROW2& r = table->Table[i];
    // Filter drivers and other layers repeat a device's traffic; count
    // only the hardware-facing rows.
    if (r.OperStatus != IfOperStatusUp || r.Type == IF_TYPE_SOFTWARE_LOOPBACK ||
        !r.InterfaceAndOperStatusFlags.HardwareInterface)
      continue;
    // The octet fields are running totals, not rates. narrow copies the name, so out does not
    // depend on the table once it is freed.
    out.push_back({narrow(r.Alias), r.InOctets, r.OutOctets});
  }
  ::FreeMibTable(table);
  return out;
}

namespace {

// The system calls back on its own threads, so fn_ must not count on the thread that made the
// watch. Nor may it destroy the watch: the destructor would wait for the very callback it runs in.
class WinWatch final : public NetChangeWatch {
 public:
  explicit WinWatch(std::function<void()> fn) : fn_(std::move(fn)) {}

  Result<void> start() {
    // The system keeps this as the context pointer, so the object must stay at one address while
    // registered.
    if (DWORD rc = ::NotifyIpInterfaceChange(AF_UNSPEC, &WinWatch::onInterface, this, FALSE,
                                             &ifHandle_);
        rc != NO_ERROR)
      return fail("NotifyIpInterfaceChange: error {}", rc);
    if (DWORD rc = ::NotifyUnicastIpAddressChange(AF_UNSPEC, &WinWatch::onAddress, this, FALSE,
                                                  &addrHandle_);
        rc != NO_ERROR)
      return fail("NotifyUnicastIpAddressChange: error {}", rc);
    return {};
  }

  // Cancelling waits for callbacks in progress, so none runs afterwards.
  ~WinWatch() override {
    // fn_ is still alive here, since members are destroyed after this body. A null handle was
    // never registered.
    if (addrHandle_ != nullptr) ::CancelMibChangeNotify2(addrHandle_);
    if (ifHandle_ != nullptr) ::CancelMibChangeNotify2(ifHandle_);
  }

 private:
  static VOID NETIOAPI_API_ onInterface(PVOID ctx, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
    static_cast<WinWatch*>(ctx)->fn_();
  }
  static VOID NETIOAPI_API_ onAddress(PVOID ctx, PMIB_UNICASTIPADDRESS_ROW,
                                      MIB_NOTIFICATION_TYPE) {
    static_cast<WinWatch*>(ctx)->fn_();
  }

  std::function<void()> fn_;
  HANDLE ifHandle_ = nullptr;
  HANDLE addrHandle_ = nullptr;
};

}  // namespace

// onChange may already run before this returns. If the second registration fails, w goes out of
// scope and its destructor cancels the first.
Result<std::unique_ptr<NetChangeWatch>> watchNetChanges(std::function<void()> onChange) {
  auto w = std::make_unique<WinWatch>(std::move(onChange));
  if (auto r = w->start(); !r) return fail(r.error());
  return std::unique_ptr<NetChangeWatch>(std::move(w));
}

}  // namespace vl::platform
