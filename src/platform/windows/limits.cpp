// Windows implementation (kept beside the POSIX one, not built here).
#include <cstdio>

#include "platform/platform.hpp"

namespace vl::platform {

// The C runtime's stdio streams are the only per-process count here, and the
// launcher keeps few files open. Raise it as far as this runtime allows
// (8,192 with the universal runtime, 2,048 with the older one); that it
// cannot go further is no fault worth a log line.
Result<std::uint64_t> raiseDescriptorLimit() {
  for (int n : {8192, 2048}) {
    if (_getmaxstdio() >= n || _setmaxstdio(n) != -1) break;
  }
  return descriptorLimit();
}

// Sockets and handles are bounded by memory, not by a count, and are not
// stdio streams: report a limit well above what the server keeps for its
// connections, so that it caps them by its own setting as on Linux.
std::uint64_t descriptorLimit() { return 1U << 16; }

}  // namespace vl::platform
