#pragma once

// Which program listens on a TCP port of this machine, so that a service
// whose port is taken can say by whom.

#include <optional>
#include <string>
#include <vector>

namespace vl::platform {

struct PortHolder {
  long pid = 0;         // 0: not known
  std::string program;  // its file name ("node.exe", "node"); empty: not known
};

// Something listening on `port` (any local address, IPv4 or IPv6), with
// its process when that can be told (another user's process often cannot);
// nullopt when nothing listens there or the system's table cannot be read.
std::optional<PortHolder> portHolder(int port);

// Every process holding a listening socket on `port` (a socket shared with
// children names each of them); empty when nothing listens there or the
// system's table cannot be read. A listener whose process cannot be told
// is one entry with pid 0.
std::vector<PortHolder> portHolders(int port);

// Says what is known of the holder: "port 3000 is already in use by
// node.exe (PID 4242)", or "port 3000 is already in use".
std::string portInUseMessage(int port, const PortHolder& holder);

// Why the system may refuse to let a program listen on `port`: a range
// Windows keeps for itself (Hyper-V and WSL often reserve some), or, on
// Linux, a port below 1024 that needs privileges.
std::string portRefusedReason(int port);

}  // namespace vl::platform
