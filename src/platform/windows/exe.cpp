// Windows implementation (kept beside the POSIX one, not built here).
#include <windows.h>

#include <string>

#include "platform/platform.hpp"

namespace vl::platform {

Result<std::filesystem::path> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail("GetModuleFileName: error {}", GetLastError());
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 2);  // truncated: long path
  }
}

void useUtf8Console() { SetConsoleOutputCP(CP_UTF8); }

}  // namespace vl::platform
