// Windows implementation (kept beside the POSIX one, not built here).
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/child.hpp"
#include "platform/platform.hpp"
#include "sys/text.hpp"

namespace vl::platform {

using sys::toWide;

// Quotes one argument the way CommandLineToArgvW splits it back.
std::wstring quoteArg(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++backslashes;
    } else if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
      out.push_back(c);
      backslashes = 0;
    } else {
      out.append(backslashes, L'\\');
      out.push_back(c);
      backslashes = 0;
    }
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

namespace {

bool isBatchFile(const std::string& program) {
  auto dot = program.find_last_of("./\\:");
  if (dot == std::string::npos || program[dot] != '.') return false;
  std::string ext = program.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".cmd" || ext == ".bat";
}

// One word for cmd. A plain word goes as it is, so the batch file's %1 is
// that word; one holding blanks, cmd's own characters or its argument
// separators goes in quotes, where &|<>^() are text (%~1 gives the word),
// and ! stays text as the line runs with delayed expansion off. A quote,
// percent sign or line break cannot be kept from cmd: a quote ends the
// quoting and cmd expands %NAME% even inside quotes (into text that could
// end them), so such a word is refused.
Result<std::wstring> cmdWord(const std::wstring& a, bool alwaysQuote) {
  if (a.find_first_of(std::wstring(L"\"%\r\n\0", 5)) != std::wstring::npos)
    return fail("{} cannot be passed to a batch file: cmd would take its quote, percent sign or "
                "line break for its own",
                sys::fromWide(a));
  if (!alwaysQuote && !a.empty() && a.find_first_of(L" \t\v\f&|<>^()!,;=") == std::wstring::npos)
    return a;
  return L"\"" + a + L"\"";
}

}  // namespace

// The command interpreter by its full path, so that no cmd.exe in the
// current folder or on PATH is taken for it. Also used by windows/detach.cpp.
std::wstring commandInterpreter() {
  if (auto comspec = sys::environmentVariable("ComSpec"); comspec && !comspec->empty())
    return toWide(*comspec);
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return L"cmd.exe";
  return std::wstring(dir, n) + L"\\cmd.exe";
}

// The line CreateProcessW starts `program` with. A batch file is no
// program: cmd runs it, with the whole line in one more pair of quotes
// that /s removes again. Also used by windows/child.cpp.
Result<std::wstring> commandLine(const std::string& program, const std::vector<std::string>& args) {
  if (!isBatchFile(program)) {
    std::wstring line = quoteArg(toWide(program));
    for (const auto& a : args) line += L" " + quoteArg(toWide(a));
    return line;
  }
  auto inner = cmdWord(toWide(program), true);
  if (!inner) return fail(inner.error());
  for (const auto& a : args) {
    auto word = cmdWord(toWide(a), false);
    if (!word) return fail(word.error());
    *inner += L" " + *word;
  }
  return quoteArg(commandInterpreter()) + L" /d /v:off /s /c \"" + *inner + L"\"";
}

// Environment block: the inherited variables (when asked) with `entries`
// over them, sorted case-insensitively as Windows expects, double-NUL
// terminated. Also used by windows/child.cpp.
std::wstring environmentBlock(const std::vector<std::string>& entries, bool inherit) {
  struct Less {
    bool operator()(const std::wstring& a, const std::wstring& b) const {
      return _wcsicmp(a.c_str(), b.c_str()) < 0;
    }
  };
  std::map<std::wstring, std::wstring, Less> vars;
  auto add = [&](const std::wstring& e) {
    auto eq = e.find(L'=', 1);  // "=C:=C:\dir" entries start with '='
    if (eq != std::wstring::npos) vars[e.substr(0, eq)] = e.substr(eq + 1);
  };
  if (wchar_t* block = inherit ? GetEnvironmentStringsW() : nullptr) {
    for (wchar_t* p = block; *p; p += wcslen(p) + 1) add(p);
    FreeEnvironmentStringsW(block);
  }
  for (const auto& e : entries) add(toWide(e));
  std::wstring out;
  for (const auto& [k, v] : vars) {
    out += k + L"=" + v;
    out.push_back(L'\0');
  }
  out.push_back(L'\0');
  return out;
}

// Starts `cmdline` with the given standard input, output and error; the
// child inherits those handles and no other (a handle list). Also used by
// windows/child.cpp.
BOOL createProcessWithHandles(std::wstring& cmdline, std::wstring& envBlock, const wchar_t* dir,
                              DWORD flags, std::array<HANDLE, 3> stdHandles,
                              PROCESS_INFORMATION& pi, DWORD& error) {
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = stdHandles[0];
  si.StartupInfo.hStdOutput = stdHandles[1];
  si.StartupInfo.hStdError = stdHandles[2];
  HANDLE inherit[3];
  DWORD count = 0;
  for (HANDLE h : stdHandles) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
    if (std::find(inherit, inherit + count, h) == inherit + count) inherit[count++] = h;
  }
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<char> attrBuf(attrSize);
  si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &attrSize);
  UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                            count * sizeof(HANDLE), nullptr, nullptr);
  BOOL ok = CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, TRUE,
                           flags | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                           envBlock.data(), dir, &si.StartupInfo, &pi);
  error = ok ? 0 : GetLastError();
  DeleteProcThreadAttributeList(si.lpAttributeList);
  return ok;
}

namespace {

struct PipeReader {
  HANDLE pipe;
  std::string* out;
};

DWORD WINAPI readPipe(LPVOID param) {
  auto* r = static_cast<PipeReader*>(param);
  char buf[8192];
  DWORD n = 0;
  while (ReadFile(r->pipe, buf, sizeof buf, &n, nullptr) && n > 0) r->out->append(buf, n);
  return 0;
}

}  // namespace

char pathListSeparator() { return ';'; }

// Batch files go through cmd in runCapture, with its quoting, which
// "cmd /c" around the line would undo for a root holding blanks or &.
std::pair<std::string, std::vector<std::string>> postInstallCommand(
    const std::string& program, const std::vector<std::string>& args) {
  return {program, args};
}

Result<ProcessResult> runCapture(const std::string& program, const std::vector<std::string>& args,
                                 const std::filesystem::path& cwd,
                                 const std::vector<std::string>& env,
                                 const CaptureOptions& opts) {
  if (auto err = opts.ctx.err()) return fail(*err);
  // Resolved here, as the services are, so that a batch file is known as
  // one; a name not found is left for CreateProcessW to report.
  std::string resolved = program;
  if (auto found = lookPath(program)) resolved = *found;
  auto line = commandLine(resolved, args);
  if (!line) return fail(Error::wrap(line.error(), "exec {}: {}", program, line.error()));
  std::wstring& cmdline = *line;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return fail("pipe: error {}", GetLastError());
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

  // The whole tree runs in a job, so ending the run ends everything the
  // program started, and so does the launcher's end.
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) {
    DWORD e = GetLastError();
    CloseHandle(readEnd);
    CloseHandle(writeEnd);
    return fail("job: error {}", e);
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  std::wstring envBlock = environmentBlock(env, true);

  // Input from NUL; the child inherits that and the pipe, nothing else,
  // whatever the launcher has open.
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, nullptr);
  PROCESS_INFORMATION pi{};
  DWORD startError = 0;
  BOOL ok = createProcessWithHandles(cmdline, envBlock, cwd.empty() ? nullptr : cwd.c_str(),
                                     CREATE_NO_WINDOW | CREATE_SUSPENDED,
                                     {nul, writeEnd, writeEnd}, pi, startError);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  CloseHandle(writeEnd);
  if (!ok) {
    CloseHandle(readEnd);
    CloseHandle(job);
    return fail("exec: {}: error {}", program, startError);
  }
  // Outside the job, ending the run could leave what it started running.
  if (!AssignProcessToJobObject(job, pi.hProcess)) {
    const DWORD e = GetLastError();
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    CloseHandle(readEnd);
    CloseHandle(job);
    return fail("job: {}: error {}", program, e);
  }
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);

  // Pipe reads block; a thread of their own lets the wait below give up
  // on them.
  ProcessResult result;
  PipeReader pipeReader{readEnd, &result.output};
  HANDLE reader = CreateThread(nullptr, 0, readPipe, &pipeReader, 0, nullptr);
  if (reader == nullptr) readPipe(&pipeReader);  // then the read simply runs here

  // A listener may still be running after unlisten returns, so it sets the
  // event under the lock that closing takes: never a closed or reused handle.
  struct Wake {
    std::mutex mu;
    HANDLE event = nullptr;
  };
  auto wake = std::make_shared<Wake>();
  wake->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const Signal done = opts.ctx.doneSignal();
  const auto listener = done.listen([wake] {
    std::lock_guard lock(wake->mu);
    if (wake->event != nullptr) SetEvent(wake->event);
  });
  HANDLE waits[2] = {pi.hProcess, wake->event};
  const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
  done.unlisten(listener);
  const bool stopped = woke == WAIT_OBJECT_0 + 1;
  if (stopped) {
    // The whole tree goes, so the read ends.
    TerminateJobObject(job, 1);
  } else if (reader != nullptr) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(opts.drain).count();
    WaitForSingleObject(reader, static_cast<DWORD>(std::max<long long>(ms, 0)));
    // What the program left running is let be (closing the job no longer
    // ends it), and a read it holds open is abandoned.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION keep{};
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &keep, sizeof keep);
  }
  if (reader != nullptr) {
    while (WaitForSingleObject(reader, 10) == WAIT_TIMEOUT) CancelSynchronousIo(reader);
    CloseHandle(reader);
  }
  CloseHandle(readEnd);
  {
    std::lock_guard lock(wake->mu);
    CloseHandle(wake->event);
    wake->event = nullptr;
  }

  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(job);
  if (stopped) return fail(opts.ctx.err().value_or(canceledError()));
  result.exitCode = static_cast<int>(code);
  return result;
}

}  // namespace vl::platform
