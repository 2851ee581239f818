/*
 * Raises the soft limit on open descriptors to the hard one and reports the limit in force, with
 * the largest 64-bit value standing for unlimited.
 */
#include <sys/resource.h>

#include <cerrno>
#include <limits>

#include "platform/platform.hpp"

namespace vl::platform {

namespace {

std::uint64_t asCount(rlim_t v) {
  if (v == RLIM_INFINITY) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace

Result<std::uint64_t> raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return fail(systemError("getrlimit", "RLIMIT_NOFILE", errno));
  if (lim.rlim_cur == lim.rlim_max) return asCount(lim.rlim_cur);
  rlimit raised = lim;
  raised.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    // An unlimited hard limit may still be capped by the kernel (nr_open).
    const int err = errno;
    if (lim.rlim_max == RLIM_INFINITY) {
      // Tries 1048576, then 524288, 262144 and so on, and keeps the first value the kernel takes;
      // values at or below the current soft limit are not tried, so the limit is not lowered.
      for (rlim_t n = rlim_t(1) << 20; n > lim.rlim_cur; n /= 2) {
        raised.rlim_cur = n;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return asCount(n);
      }
    }
    // Reports the first refusal, saved before the retries could overwrite errno.
    return fail(systemError("setrlimit", "RLIMIT_NOFILE", err));
  }
  return asCount(raised.rlim_cur);
}

std::uint64_t descriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  return asCount(lim.rlim_cur);
}

}  // namespace vl::platform
