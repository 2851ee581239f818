// Windows implementation (kept beside the POSIX one, not built here).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <vector>

#include <fmt/core.h>

#include "platform/ports.hpp"
#include "sys/text.hpp"

namespace vl::platform {

namespace {

// The listeners of one address family with their processes; the table
// may grow between the size query and the read, so ask again then.
template <class Table>
bool listenerTable(ULONG family, std::vector<char>& buf) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    DWORD size = static_cast<DWORD>(buf.size());
    const DWORD r = GetExtendedTcpTable(buf.empty() ? nullptr : buf.data(), &size, FALSE, family,
                                        TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (r == NO_ERROR) return buf.size() >= sizeof(DWORD);
    if (r != ERROR_INSUFFICIENT_BUFFER) return false;
    buf.resize(size + 1024);
  }
  return false;
}

// The processes listening on the port in one address family's table.
template <class Table>
bool ownersIn(ULONG family, int port, std::vector<DWORD>& owners) {
  std::vector<char> buf;
  if (!listenerTable<Table>(family, buf)) return false;
  const auto* t = reinterpret_cast<const Table*>(buf.data());
  for (DWORD i = 0; i < t->dwNumEntries; ++i) {
    if (ntohs(static_cast<u_short>(t->table[i].dwLocalPort)) == port) owners.push_back(t->table[i].dwOwningPid);
  }
  return true;
}

std::string imageName(DWORD pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return {};
  std::wstring path(32768, L'\0');
  DWORD n = static_cast<DWORD>(path.size());
  const bool ok = QueryFullProcessImageNameW(h, 0, path.data(), &n);
  CloseHandle(h);
  if (!ok) return {};
  path.resize(n);
  return sys::fromWide(path.substr(path.find_last_of(L"\\/") + 1));
}

}  // namespace

std::vector<PortHolder> portHolders(int port) {
  std::vector<DWORD> owners;
  ownersIn<MIB_TCPTABLE_OWNER_PID>(AF_INET, port, owners);
  ownersIn<MIB_TCP6TABLE_OWNER_PID>(AF_INET6, port, owners);
  std::vector<PortHolder> out;
  for (DWORD pid : owners) {
    PortHolder h;
    // 0 and 4 are the system's own (idle, kernel), with no image to name.
    if (pid > 4) {
      h.program = imageName(pid);
      if (!h.program.empty()) h.pid = static_cast<long>(pid);
    }
    out.push_back(std::move(h));
  }
  return out;
}

std::string portRefusedReason(int port) {
  return fmt::format(
      "port {} lies in a range Windows reserves (Hyper-V and WSL often do; \"netsh interface ipv4 "
      "show excludedportrange protocol=tcp\" lists them)",
      port);
}

}  // namespace vl::platform
