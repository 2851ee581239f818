// A stand-in for the service programs on Windows (npx behind npx.cmd, uv.exe,
// python_embeded\python.exe): records how it was started, writes a line to
// each of its streams and its proxy variables to env.<name>.<first argument>
// in %VL_FAKE_DIR%, then behaves as the test tells it through
// %VL_FAKE_DIR%\mode.<name>.<first argument>: "exit0", "exit1",
// "grandchild" (starts a copy of itself that runs until killed) or, by
// default, run until killed. A console event it gets is recorded in
// %VL_FAKE_DIR%\console.<name>.<first argument> before it ends as the
// console asks. "--as listener PORT" listens on 127.0.0.1:PORT until
// killed. With a version trailer appended to its file it is a launcher
// build of that version: "version" prints it.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "sys/text.hpp"

namespace {

std::wstring env(const wchar_t* name) {
  wchar_t buf[32768];
  DWORD n = GetEnvironmentVariableW(name, buf, 32768);
  return n > 0 && n < 32768 ? std::wstring(buf, n) : std::wstring();
}

std::wstring consoleRecord;

BOOL WINAPI onConsoleEvent(DWORD type) {
  std::ofstream(std::filesystem::path(consoleRecord)) << type;
  return FALSE;  // then ended as the console ends a program
}

int listen(const std::wstring& port) {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 2;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(std::stoi(port)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(s, 16) != 0)
    return 2;
  Sleep(INFINITE);
  return 0;
}

}  // namespace

// The version in the trailer that launcherStandIn appends, if any.
std::string trailerVersion() {
  wchar_t self[32768];
  const DWORD n = GetModuleFileNameW(nullptr, self, 32768);
  std::ifstream in(std::filesystem::path(std::wstring(self, n)), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string mark = "\nVLVERSION ";
  const auto at = bytes.rfind(mark);
  if (at == std::string::npos || bytes.size() - at > 200 || bytes.back() != '\n') return {};
  return bytes.substr(at + mark.size(), bytes.size() - at - mark.size() - 1);
}

int wmain(int argc, wchar_t** argv) {
  using vl::sys::fromWide;
  if (argc == 2 && std::wstring(argv[1]) == L"version") {
    const std::string v = trailerVersion();
    if (!v.empty()) {
      std::printf("Velloran Launcher v%s\n", v.c_str());
      return 0;
    }
  }
  int first = 1;
  std::string name;
  if (argc > 2 && std::wstring(argv[1]) == L"--as") {
    name = fromWide(argv[2]);
    first = 3;
  } else {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring s(self);
    s = s.substr(s.find_last_of(L"\\/") + 1);
    name = fromWide(s.substr(0, s.rfind(L'.')));
  }
  if (name == "listener" && first < argc) return listen(argv[first]);
  if (name == "sleeper") {
    Sleep(INFINITE);
    return 0;
  }
  std::string args, arg1, sub;
  for (int i = first; i < argc; ++i) args += (i > first ? " " : "") + fromWide(argv[i]);
  if (first < argc) arg1 = sub = fromWide(argv[first]);
  for (char& c : sub)
    if (c == '/' || c == '\\') c = '_';

  const std::wstring dir = env(L"VL_FAKE_DIR");
  consoleRecord = dir + L"\\console." + vl::sys::toWide(name + "." + sub);
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  wchar_t cwd[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, cwd);
  const std::wstring port = env(L"PORT");
  {
    std::ofstream rec(vl::sys::toPath(fromWide(dir)) / "calls.log", std::ios::app);
    rec << name << '|' << args << '|' << fromWide(cwd) << '|' << (port.empty() ? "<unset>" : fromWide(port))
        << '|' << GetCurrentProcessId() << '\n';
  }
  {
    // The proxy variables it was given.
    std::ofstream e(vl::sys::toPath(fromWide(dir)) / ("env." + name + "." + sub), std::ios::binary);
    for (const wchar_t* v : {L"HTTP_PROXY", L"HTTPS_PROXY", L"NO_PROXY"})
      e << fromWide(v) << '=' << fromWide(env(v)) << '\n';
  }
  std::printf("hello from %s %s\n", name.c_str(), arg1.c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "warning from %s\n", name.c_str());
  std::fflush(stderr);

  std::string mode;
  std::ifstream(vl::sys::toPath(fromWide(dir)) / ("mode." + name + "." + sub)) >> mode;
  if (mode == "exit0") return 0;
  if (mode == "exit1") return 1;
  if (mode == "grandchild") {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" --as sleeper";
    STARTUPINFOW si{sizeof si};
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      std::ofstream(vl::sys::toPath(fromWide(dir)) / ("grandchild." + name + "." + sub)) << pi.dwProcessId;
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
  }
  Sleep(INFINITE);
  return 0;
}
