// Windows implementation (kept beside the POSIX one, not built here).
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/detach.hpp"
#include "sys/text.hpp"

namespace vl::platform {

std::wstring environmentBlock(const std::vector<std::string>& entries, bool inherit);  // process.cpp
std::wstring commandInterpreter();                                                    // process.cpp

Result<void> startDetachedScript(const std::filesystem::path& script,
                                 const std::vector<std::string>& env) {
  // cmd /d /s /c ""<script>"": with /s cmd drops the outer pair of quotes and
  // keeps the inner one, whatever the path holds ("&()" and blanks). A
  // console of its own rather than "start": start runs a batch file with
  // /k, which would leave the window open once the script is done.
  std::wstring cmdline = L"\"" + commandInterpreter() + L"\" /d /s /c \"\"" + script.wstring() + L"\"\"";
  std::wstring block = environmentBlock(env, true);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, FALSE,
                      CREATE_NEW_CONSOLE | CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP,
                      block.data(), nullptr, &si, &pi))
    return fail("exec: \"cmd\": error {}", GetLastError());
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

long currentProcessId() { return static_cast<long>(GetCurrentProcessId()); }

bool waitProcessEnd(long pid, std::chrono::milliseconds timeout, std::chrono::milliseconds) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
  DWORD rc = WaitForSingleObject(h, static_cast<DWORD>(timeout.count()));
  CloseHandle(h);
  return rc == WAIT_OBJECT_0;
}

void exitProcess(int status) {
  std::fflush(nullptr);
  ExitProcess(static_cast<UINT>(status));
}

}  // namespace vl::platform
