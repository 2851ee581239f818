/*
 * Finds the path of the running program, through dyld and realpath on Apple systems and through
 * the /proc/self/exe link elsewhere; the console setup has nothing to do here.
 */
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include <unistd.h>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "platform/platform.hpp"

namespace vl::platform {

Result<std::filesystem::path> executablePath() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string raw(size, '\0');
  if (_NSGetExecutablePath(raw.data(), &size) != 0) return fail("executable path unavailable");
  char resolved[PATH_MAX];
  if (realpath(raw.c_str(), resolved) == nullptr)
    return fail(systemError("realpath", raw.c_str(), errno));
  return std::filesystem::path(resolved);
#else
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    // readlink neither terminates the text nor reports that it cut it, so only a count below the
    // buffer size proves the path whole; a count equal to the size doubles the buffer and reads
    // again.
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return fail(systemError("readlink", "/proc/self/exe", errno));
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 2);  // possibly truncated: try a bigger buffer
  }
#endif
}

// Terminals take the bytes as they come.
void useUtf8Console() {}

}  // namespace vl::platform
