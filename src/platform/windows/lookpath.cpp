// Windows implementation (kept beside the POSIX one, not built here).
#include <windows.h>

#include <cstdlib>
#include <vector>

#include "platform/lookpath.hpp"

namespace vl::platform {

namespace {

// Keeps empty fields: "a;;b" gives "a", "" and "b", and an empty string gives one empty field, so
// callers skip those themselves.
std::vector<std::wstring> split(const std::wstring& s, wchar_t sep) {
  std::vector<std::wstring> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = s.find(sep, start);
    out.push_back(s.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  return out;
}

bool isFile(const std::filesystem::path& p) {
  DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

std::optional<std::filesystem::path> findProgram(std::string_view name,
                                                 const std::optional<std::string>& searchPath) {
  if (name.empty()) return std::nullopt;
  std::filesystem::path base(std::u8string(name.begin(), name.end()));
  // A name without an extension is tried with each of PATHEXT's.
  std::vector<std::wstring> exts{L""};
  if (!base.has_extension()) {
    const wchar_t* pe = _wgetenv(L"PATHEXT");
    for (auto& e : split(pe != nullptr ? pe : L".COM;.EXE;.BAT;.CMD", L';'))
      if (!e.empty()) exts.push_back(e);
  }
  // Tries every ending in one folder before the next folder is looked at, so the order of PATH
  // counts for more than that of PATHEXT.
  auto tryDir = [&](const std::filesystem::path& dir) -> std::optional<std::filesystem::path> {
    for (const auto& e : exts) {
      std::filesystem::path p = dir / base;
      // Appends to the name as text; operator/ would add a separator.
      p += e;
      // A relative folder is resolved against the current directory, so the result still holds if
      // that changes later.
      if (isFile(p)) return std::filesystem::absolute(p);
    }
    return std::nullopt;
  };
  if (base.has_parent_path()) return tryDir({});  // a path: no search
  std::wstring list;
  // A given search path replaces PATH altogether; an empty one finds nothing.
  if (searchPath) {
    list = std::filesystem::path(std::u8string(searchPath->begin(), searchPath->end())).wstring();
  } else if (const wchar_t* env = _wgetenv(L"PATH")) {
    list = env;
  }
  for (const auto& dir : split(list, L';')) {
    // An empty entry, as in "C:\a;;C:\b", would otherwise search the current directory.
    if (dir.empty()) continue;
    if (auto p = tryDir(dir)) return p;
  }
  return std::nullopt;
}

}  // namespace vl::platform
