// Windows implementation (kept beside the POSIX one, not built here).
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/detach.hpp"

namespace vl::platform {

Result<void> startDetachedScript(const std::filesystem::path& script) {
  // cmd /c start "" <script>: the empty title, then the script, quoted when
  // it holds blanks.
  std::wstring s = script.wstring();
  if (s.find_first_of(L" \t") != std::wstring::npos) s = L"\"" + s + L"\"";
  std::wstring cmdline = L"cmd /c start \"\" " + s;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi))
    return fail("exec: \"cmd\": error {}", GetLastError());
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

void exitProcess(int status) {
  std::fflush(nullptr);
  ExitProcess(static_cast<UINT>(status));
}

}  // namespace vl::platform
