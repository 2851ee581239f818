// Windows implementation (kept beside the POSIX one, not built here).
#include <io.h>
#include <windows.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/child.hpp"
#include "sys/text.hpp"

namespace vl::platform {

using sys::toWide;

Result<std::wstring> commandLine(const std::string& program,
                                 const std::vector<std::string>& args);  // windows/process.cpp
std::wstring environmentBlock(const std::vector<std::string>& entries, bool inherit);
BOOL createProcessWithHandles(std::wstring& cmdline, std::wstring& envBlock, const wchar_t* dir,
                              DWORD flags, std::array<HANDLE, 3> stdHandles,
                              PROCESS_INFORMATION& pi, DWORD& error);  // windows/process.cpp

namespace {

std::string lastError(const char* op, const std::string& what, DWORD code) {
  char buf[512] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                 sizeof buf, nullptr);
  std::string msg(buf);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == '.'))
    msg.pop_back();
  return what.empty() ? fmt::format("{}: {}", op, msg) : fmt::format("{} {}: {}", op, what, msg);
}

bool isFile(const std::wstring& p) {
  DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A crash or a forced end shows as an NTSTATUS value: in hex, with what
// the common ones mean.
std::string describeExit(DWORD code) {
  if (code < 0xC0000000) return fmt::format("exit status {}", code);
  const char* what = "";
  switch (code) {
    case 0xC0000005: what = " (access violation)"; break;
    case 0xC0000017: what = " (out of memory)"; break;
    case 0xC00000FD: what = " (stack overflow)"; break;
    case 0xC0000135: what = " (a DLL was not found)"; break;
    case 0xC000013A: what = " (Ctrl+C)"; break;
    case 0xC0000409: what = " (fail-fast exception)"; break;
    default: break;
  }
  return fmt::format("exit status 0x{:08X}{}", code, what);
}

}  // namespace

// As the shell looks: a name ending in one of PATHEXT's extensions as it
// is, any other only with each extension in turn, never bare (Node's
// folder holds an "npx" shell script beside npx.cmd).
Result<std::string> lookPath(const std::string& file, const std::optional<std::string>& searchPath) {
  if (file.find_first_of("/\\:") != std::string::npos) return file;
  std::vector<std::string> exts;
  std::string pathext = sys::environmentVariable("PATHEXT").value_or(".COM;.EXE;.BAT;.CMD");
  for (std::size_t s = 0; s <= pathext.size();) {
    std::size_t e = pathext.find(';', s);
    if (e == std::string::npos) e = pathext.size();
    if (e > s) exts.push_back(pathext.substr(s, e - s));
    s = e + 1;
  }
  const std::string name = upper(file);
  for (const auto& ext : exts) {
    if (name.size() > ext.size() && name.ends_with(upper(ext))) {
      exts = {""};
      break;
    }
  }
  std::string list = searchPath ? *searchPath : sys::environmentVariable("PATH").value_or("");
  for (std::size_t s = 0; s <= list.size();) {
    std::size_t e = list.find(';', s);
    if (e == std::string::npos) e = list.size();
    std::string dir = list.substr(s, e - s);
    if (!dir.empty()) {
      for (const auto& ext : exts) {
        std::string candidate = dir + "\\" + file + ext;
        if (isFile(toWide(candidate))) return candidate;
      }
    }
    s = e + 1;
  }
  return fail("exec: \"{}\": executable file not found in %PATH%", file);
}

std::vector<std::string> environmentWith(const std::vector<std::string>& overrides) {
  std::map<std::string, std::string> byName;  // upper-case name -> entry
  std::vector<std::string> order;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (wchar_t* q = block; *q; q += wcslen(q) + 1) {
      std::string e = sys::fromWide(q);
      auto eq = e.find('=', 1);  // "=C:=C:\dir" entries start with '='
      if (eq == std::string::npos) continue;
      auto key = upper(e.substr(0, eq));
      if (!byName.count(key)) order.push_back(key);
      byName[key] = e;
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& o : overrides) {
    auto key = upper(o.substr(0, o.find('=')));
    if (!byName.count(key)) order.push_back(key);
    byName[key] = o;
  }
  std::vector<std::string> out;
  for (const auto& k : order) out.push_back(byName[k]);
  return out;
}

Result<std::unique_ptr<Child>> Child::spawn(const ChildCommand& cmd) {
  auto cmdline = commandLine(cmd.program, cmd.args);
  if (!cmdline) return fail(Error::wrap(cmdline.error(), "exec {}: {}", cmd.program, cmdline.error()));
  std::wstring& line = *cmdline;
  std::wstring block = environmentBlock(cmd.env, false);

  // The job kills every process in it when its last handle closes, which
  // happens at the latest when the launcher ends, however it ends.
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return fail(Error(lastError("job", "", GetLastError())));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  // Inheritable copies of the three standard handles; nothing else is
  // inherited (the handle list below).
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE self = GetCurrentProcess();
  auto inheritable = [&](HANDLE h) -> HANDLE {
    HANDLE dup = nullptr;
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
    if (!DuplicateHandle(self, h, self, &dup, 0, TRUE, DUPLICATE_SAME_ACCESS)) return nullptr;
    return dup;
  };
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, nullptr);
  // Output to the given descriptors (pipes of an OutputCapture), else to
  // the launcher's own streams.
  auto stream = [](int fd, DWORD own) {
    return fd >= 0 ? reinterpret_cast<HANDLE>(_get_osfhandle(fd)) : GetStdHandle(own);
  };
  HANDLE out = inheritable(stream(cmd.stdoutFd, STD_OUTPUT_HANDLE));
  HANDLE errh = inheritable(stream(cmd.stderrFd, STD_ERROR_HANDLE));
  std::wstring dir = cmd.dir.wstring();
  PROCESS_INFORMATION pi{};
  DWORD err = 0;
  // Suspended until it is in the job, so nothing it starts escapes it.
  // A group of its own, so Ctrl+C and Ctrl+Break reach the launcher, which
  // stops the services in order, and not the services first; writing to
  // pipes, it needs no console either, and one of its own (never shown)
  // keeps the launcher's console events from it altogether.
  DWORD flags = CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP;
  if (cmd.stdoutFd >= 0 && cmd.stderrFd >= 0) flags |= CREATE_NO_WINDOW;
  BOOL ok = createProcessWithHandles(line, block, dir.empty() ? nullptr : dir.c_str(), flags,
                                     {nul, out, errh}, pi, err);
  for (HANDLE h : {nul, out, errh})
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (!ok) {
    CloseHandle(job);
    if (!dir.empty() && GetFileAttributesW(dir.c_str()) == INVALID_FILE_ATTRIBUTES)
      return fail(Error(lastError("chdir", sys::fromPath(cmd.dir), err)));
    return fail(Error(lastError("exec", cmd.program, err)));
  }
  if (!AssignProcessToJobObject(job, pi.hProcess)) {
    err = GetLastError();
    TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    CloseHandle(job);
    return fail(Error(lastError("job", cmd.program, err)));
  }
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);

  std::unique_ptr<Child> c(new Child());
  c->pid_ = static_cast<long>(pi.dwProcessId);
  c->handle_ = pi.hProcess;
  c->job_ = job;
  return c;
}

Child::~Child() {
  std::lock_guard lock(mu_);
  if (job_ != nullptr) {
    TerminateJobObject(static_cast<HANDLE>(job_), 1);
    CloseHandle(static_cast<HANDLE>(job_));
  }
  if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
}

ChildExit Child::wait() {
  WaitForSingleObject(static_cast<HANDLE>(handle_), INFINITE);
  std::lock_guard lock(mu_);
  // What the child started goes with it.
  TerminateJobObject(static_cast<HANDLE>(job_), 1);
  DWORD code = 1;
  GetExitCodeProcess(static_cast<HANDLE>(handle_), &code);
  reaped_ = true;
  return {code == 0, describeExit(code)};
}

bool Child::owns(long pid) const {
  // Everything the command starts stays in its job.
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return false;
  BOOL in = FALSE;
  const bool ok = IsProcessInJob(h, static_cast<HANDLE>(job_), &in);
  CloseHandle(h);
  return ok && in;
}

void Child::kill() {
  std::lock_guard lock(mu_);
  if (reaped_) return;
  TerminateJobObject(static_cast<HANDLE>(job_), 1);
}

}  // namespace vl::platform
