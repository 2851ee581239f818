#include <windows.h>

#include <atomic>
#include <string>
#include <system_error>

#include <fmt/xchar.h>

#include "platform/platform.hpp"

namespace vl::platform {

namespace {

Error win32Error(std::string_view op, const std::filesystem::path& path, DWORD code) {
  char* text = nullptr;
  DWORD len = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string msg = len ? std::string(text, len) : fmt::format("Win32 error {}", code);
  if (text) LocalFree(text);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == '.')) {
    msg.pop_back();
  }
  bool notFound = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  return Error(fmt::format("{} {}: {}", op, path.string(), msg),
               notFound ? ErrorCode::not_found : ErrorCode::none);
}

}  // namespace

// `mode` has no meaning on Windows: the new file takes the directory's ACL.
Result<PreparedReplace> prepareReplace(const std::filesystem::path& path, std::string_view data,
                                       unsigned /*mode*/) {
  static std::atomic<unsigned long> counter{0};
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = L".";
  std::filesystem::path tmp =
      dir / fmt::format(L".{}.tmp-{}-{}", path.filename().wstring(), GetCurrentProcessId(),
                        counter.fetch_add(1));

  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(win32Error("open", tmp, GetLastError()));

  auto abandon = [&](Error e) -> Result<PreparedReplace> {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    DeleteFileW(tmp.c_str());
    return fail(std::move(e));
  };

  while (!data.empty()) {
    DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!WriteFile(h, data.data(), chunk, &written, nullptr)) {
      return abandon(win32Error("write", tmp, GetLastError()));
    }
    data.remove_prefix(written);
  }
  if (!FlushFileBuffers(h)) return abandon(win32Error("sync", tmp, GetLastError()));
  BOOL closed = CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
  if (!closed) return abandon(win32Error("close", tmp, GetLastError()));
  return PreparedReplace{tmp, path};
}

Result<void> finishReplace(const PreparedReplace& p) {
  if (!MoveFileExW(p.temp.c_str(), p.target.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    Error e = win32Error("rename", p.target, GetLastError());
    DeleteFileW(p.temp.c_str());
    return fail(std::move(e));
  }
  return {};
}

void discardReplace(const PreparedReplace& p) { DeleteFileW(p.temp.c_str()); }

Result<void> writeFileAtomic(const std::filesystem::path& path, std::string_view data,
                             unsigned mode) {
  auto prepared = prepareReplace(path, data, mode);
  if (!prepared) return fail(prepared.error());
  return finishReplace(*prepared);
}

void removeAtomicWriteLeftovers(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // The names writeFileAtomic gives its temporary files.
  const std::wstring prefix = L"." + path.filename().wstring() + L".tmp-";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::wstring name = it->path().filename().wstring();
    if (name.size() > prefix.size() && name.starts_with(prefix) && it->is_regular_file(ec)) {
      std::filesystem::remove(it->path(), ec);
      ec.clear();
    }
  }
}

}  // namespace vl::platform
