/*
 * Converts between the program's UTF-8 and the UTF-16 of the Windows API. toWide and fromWide do
 * the conversion, and the path, argument and environment functions go through them. Calls whose
 * result size is not known ahead are repeated with a larger buffer until it fits.
 */
#include "sys/text.hpp"

#include <windows.h>

#include <shellapi.h>

namespace vl::sys {

std::wstring toWide(std::string_view utf8) {
  // The API treats a zero length as an error, so empty text is answered here.
  if (utf8.empty()) return {};
  const int len = static_cast<int>(utf8.size());
  // The first call, given no buffer, only counts; the second fills exactly n units. As len is
  // passed, no terminator is counted: "é" is 2 bytes in and gives n = 1.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), len, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), len, out.data(), n);
  return out;
}

std::string fromWide(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int len = static_cast<int>(utf16.size());
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), len, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), len, out.data(), n, nullptr, nullptr);
  return out;
}

std::filesystem::path toPath(std::string_view utf8) { return std::filesystem::path(toWide(utf8)); }

std::string fromPath(const std::filesystem::path& path) { return fromWide(path.native()); }

std::filesystem::path osPath(const std::filesystem::path& path) {
  const std::wstring& in = path.native();
  // Already in the system's own form (or a device such as "\\.\NUL").
  if (in.empty() || in.starts_with(LR"(\\?\)") || in.starts_with(LR"(\\.\)")) return path;
  // The prefix turns off the system's clean-up of the name ("/", ".",
  // ".."), so the full path is made first.
  std::wstring full(in.size() + MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFullPathNameW(in.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return path;
    // On success n leaves out the terminator and so is below the buffer size; otherwise it is the
    // size needed, terminator included.
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);
  }
  if (full.starts_with(LR"(\\.\)") || full.starts_with(LR"(\\?\)")) return std::filesystem::path(full);
  // "\\server\share\a" becomes "\\?\UNC\server\share\a": substr(2) drops the two backslashes that
  // the prefix replaces.
  if (full.starts_with(LR"(\\)")) return std::filesystem::path(LR"(\\?\UNC\)" + full.substr(2));
  return std::filesystem::path(LR"(\\?\)" + full);
}

std::vector<std::string> commandArguments(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) {
    return argc <= 1 ? std::vector<std::string>() : std::vector<std::string>(argv + 1, argv + argc);
  }
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) out.push_back(fromWide(wide[i]));
  LocalFree(wide);
  return out;
}

std::optional<std::string> environmentVariable(const char* name) {
  // The process's own block, which _putenv and SetEnvironmentVariableW
  // both change; the C runtime's narrow copy is in the ANSI code page.
  const std::wstring wname = toWide(name);
  std::wstring buf(256, L'\0');
  for (;;) {
    // A variable that is set but empty also gives n == 0, so the old error code is cleared to tell
    // it from one that is not set.
    SetLastError(0);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buf.size()) return fromWide(std::wstring_view(buf.data(), n));
    buf.resize(n);
  }
}

}  // namespace vl::sys
