// Windows implementation (kept beside the POSIX one, not built here).
#include <windows.h>

#include <string>

#include "platform/platform.hpp"
#include "sys/text.hpp"

namespace vl::platform {

Result<void> openBrowser(const std::string& url) {
  // cmd /c start "" URL: the empty argument fills start's window-title slot.
  std::wstring cmdline = L"cmd /c start \"\" \"" + sys::toWide(url) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &si, &pi)) {
    return fail("exec: cmd: error {}", GetLastError());
  }
  // Not waited for.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace vl::platform
