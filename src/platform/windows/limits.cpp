// Windows implementation (kept beside the POSIX one, not built here).
#include <cstdio>

#include "platform/platform.hpp"

namespace vl::platform {

// Sockets and file handles are not counted against a per-process limit on
// Windows; only the C runtime's stdio streams are, and those the launcher
// uses few of. Raise that one anyway so that state saves never hit it.
Result<std::uint64_t> raiseDescriptorLimit() {
  if (_setmaxstdio(8192) == -1) return fail("_setmaxstdio failed");
  return descriptorLimit();
}

// Bounded by memory rather than by a count; report the C runtime's limit as
// the smallest one that applies.
std::uint64_t descriptorLimit() { return static_cast<std::uint64_t>(_getmaxstdio()); }

}  // namespace vl::platform
