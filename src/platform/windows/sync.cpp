// Windows implementation (kept beside the POSIX one, not built here).
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/platform.hpp"
#include "sys/text.hpp"

namespace vl::platform {

namespace {

Result<void> flushFile(const std::filesystem::path& p) {
  // FlushFileBuffers needs write access to the handle.
  HANDLE h = CreateFileW(sys::osPath(p).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail("open {}: error {}", p.string(), GetLastError());
  BOOL ok = FlushFileBuffers(h);
  DWORD err = ok ? 0 : GetLastError();
  CloseHandle(h);
  if (!ok) return fail("sync {}: error {}", p.string(), err);
  return {};
}

}  // namespace

// Directory entries are flushed with the volume's metadata on NTFS; only
// file contents need an explicit flush here.
Result<void> syncPath(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_directory(sys::osPath(path), ec)) {
    if (ec) return fail("stat {}: {}", path.string(), ec.message());
    return flushFile(path);
  }
  std::filesystem::recursive_directory_iterator it(sys::osPath(path), ec), end;
  if (ec) return fail("open {}: {}", path.string(), ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return fail("open {}: {}", path.string(), ec.message());
    if (it->is_regular_file(ec)) {
      if (auto r = flushFile(it->path()); !r) return r;
    }
  }
  if (ec) return fail("open {}: {}", path.string(), ec.message());
  return {};
}

// Entries need no flush of their own here (see syncPath).
Result<void> syncContent(const std::filesystem::path& path) { return syncPath(path); }

Result<void> syncDirectory(const std::filesystem::path&) { return {}; }

// Windows writes dirty pages back early by itself; the flush does the rest.
void startWriteback(std::FILE*, std::int64_t, std::int64_t) {}

}  // namespace vl::platform
