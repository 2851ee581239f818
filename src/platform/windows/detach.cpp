// Windows implementation (kept beside the POSIX one, not built here).
#include <windows.h>
#include <tlhelp32.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/detach.hpp"
#include "sys/text.hpp"

namespace vl::platform {

std::wstring environmentBlock(const std::vector<std::string>& entries, bool inherit);  // process.cpp
std::wstring commandInterpreter();                                                    // process.cpp

namespace {

// Whether the job this process runs in (if any) lets children break away.
bool breakawayAllowed() {
  BOOL inJob = FALSE;
  if (!IsProcessInJob(GetCurrentProcess(), nullptr, &inJob) || !inJob) return false;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  if (!QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &info, sizeof info, nullptr))
    return false;
  return (info.BasicLimitInformation.LimitFlags & JOB_OBJECT_LIMIT_BREAKAWAY_OK) != 0;
}

}  // namespace

Result<void> startDetachedScript(const std::filesystem::path& script,
                                 const std::vector<std::string>& env) {
  // cmd /d /s /c ""<script>"": with /s cmd drops the outer pair of quotes and
  // keeps the inner one, whatever the path holds ("&()" and blanks). A
  // console of its own rather than "start": start runs a batch file with
  // /k, which would leave the window open once the script is done.
  std::wstring cmdline = L"\"" + commandInterpreter() + L"\" /d /s /c \"\"" + script.wstring() + L"\"\"";
  // A handle to this process, for the script's waiter: a process id may be
  // reused once the process is gone, a handle names this process only. It
  // is the one handle cmd inherits, and cmd passes it on to what it runs.
  HANDLE self = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self, SYNCHRONIZE,
                       TRUE, 0))
    return fail("exec: \"cmd\": cannot pass a process handle: error {}", GetLastError());
  std::vector<std::string> entries = env;
  entries.push_back("VL_UPDATE_HANDLE=" + std::to_string(reinterpret_cast<std::uintptr_t>(self)));
  std::wstring block = environmentBlock(entries, true);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<char> attrBuf(attrSize);
  si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &attrSize);
  UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &self, sizeof self,
                            nullptr, nullptr);
  // Out of the launcher's job where the job allows it: a job that kills its
  // processes when closed (a terminal, a service host) would end the script
  // with the launcher.
  DWORD flags = CREATE_NEW_CONSOLE | CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP |
                EXTENDED_STARTUPINFO_PRESENT;
  if (breakawayAllowed()) flags |= CREATE_BREAKAWAY_FROM_JOB;
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, TRUE, flags, block.data(), nullptr,
                           &si.StartupInfo, &pi);
  if (!ok && (flags & CREATE_BREAKAWAY_FROM_JOB) != 0 && GetLastError() == ERROR_ACCESS_DENIED)
    ok = CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, TRUE, flags & ~CREATE_BREAKAWAY_FROM_JOB,
                        block.data(), nullptr, &si.StartupInfo, &pi);
  const DWORD error = ok ? 0 : GetLastError();
  DeleteProcThreadAttributeList(si.lpAttributeList);
  CloseHandle(self);
  if (!ok) return fail("exec: \"cmd\": error {}", error);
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

std::optional<bool> waitInheritedProcess(std::uintptr_t handle, long pid, std::chrono::milliseconds timeout) {
  HANDLE h = reinterpret_cast<HANDLE>(handle);
  DWORD flags = 0;
  // Only a handle to that very process: the value may name anything here
  // when cmd did not pass it on.
  if (h == nullptr || !GetHandleInformation(h, &flags) || GetProcessId(h) != static_cast<DWORD>(pid))
    return std::nullopt;
  DWORD rc = WaitForSingleObject(h, static_cast<DWORD>(timeout.count()));
  if (rc == WAIT_FAILED) return std::nullopt;
  return rc == WAIT_OBJECT_0;
}

int stopProgram(const std::filesystem::path& exe, std::chrono::milliseconds timeout) {
  // Compared by full path, without regard to case, as Windows names files.
  std::wstring want(MAX_PATH, L'\0');
  DWORD len = GetFullPathNameW(exe.wstring().c_str(), static_cast<DWORD>(want.size()), want.data(), nullptr);
  if (len == 0 || len >= want.size()) return 0;
  want.resize(len);
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  std::vector<HANDLE> stopped;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snap, &entry); more; more = Process32NextW(snap, &entry)) {
    if (entry.th32ProcessID == GetCurrentProcessId()) continue;
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                           entry.th32ProcessID);
    if (h == nullptr) continue;
    std::wstring image(32768, L'\0');
    DWORD n = static_cast<DWORD>(image.size());
    if (QueryFullProcessImageNameW(h, 0, image.data(), &n) &&
        CompareStringOrdinal(image.data(), static_cast<int>(n), want.data(), static_cast<int>(want.size()),
                             TRUE) == CSTR_EQUAL &&
        TerminateProcess(h, 1)) {
      stopped.push_back(h);
    } else {
      CloseHandle(h);
    }
  }
  CloseHandle(snap);
  // Ended, so that its file can be replaced.
  for (HANDLE h : stopped) {
    WaitForSingleObject(h, static_cast<DWORD>(timeout.count()));
    CloseHandle(h);
  }
  return static_cast<int>(stopped.size());
}

void exitProcess(int status) {
  std::fflush(nullptr);
  ExitProcess(static_cast<UINT>(status));
}

}  // namespace vl::platform
