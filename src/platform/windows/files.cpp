/*
 * Removes, renames and atomically replaces files and measures disk space, waiting while another
 * program holds a file open. A replacement is written in full to a temporary file beside its
 * target, flushed, and only then renamed over it, so a failed write leaves the old content in
 * place. prepareReplace does the first half and returns both paths; finishReplace or
 * discardReplace must follow, or the temporary file stays behind. Removing and renaming run
 * through whileHeld, which retries as long as the system's code says the file is held.
 */
#include <windows.h>

#include <atomic>
#include <string>
#include <system_error>

#include <fmt/xchar.h>

#include "common/log.hpp"
#include "platform/platform.hpp"
#include "sys/text.hpp"

namespace vl::platform {

namespace {

// FormatMessage allocates the text itself, hence the cast of the pointer's address and the
// LocalFree. System messages end in a full stop and a line break, which are stripped so that the
// text fits inside a longer message.
std::string win32Message(DWORD code) {
  char* text = nullptr;
  DWORD len = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string msg = len ? std::string(text, len) : fmt::format("Win32 error {}", code);
  if (text) LocalFree(text);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == '.')) {
    msg.pop_back();
  }
  return msg;
}

Error win32Error(std::string_view op, const std::filesystem::path& path, DWORD code) {
  const std::string msg = win32Message(code);
  // The first code means the file is missing, the second a folder on the way to it; callers see
  // both as not_found.
  bool notFound = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  return Error(fmt::format("{} {}: {}", op, sys::fromPath(path), msg),
               notFound ? ErrorCode::not_found : ErrorCode::none);
}

// What a scanner or another program holding the file open makes the
// system answer: a sharing violation, or access denied for a file that is
// open without delete sharing or waits to be deleted.
bool heldCode(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED ||
         code == ERROR_LOCK_VIOLATION;
}

// Runs `attempt` (0 or the system's error code) until it succeeds, fails
// for another reason, or the file stays held past the limit.
template <class Attempt>
Result<void> whileHeld(std::string_view op, const std::filesystem::path& shown,
                       const HeldFileOptions& held, const Context& ctx, Attempt attempt) {
  const auto deadline = Clock::now() + held.limit;
  auto pause = held.firstPause;
  bool told = false;
  for (;;) {
    const DWORD code = attempt();
    if (code == 0) return {};
    if (!heldCode(code)) return fail(win32Error(op, shown, code));
    const auto now = Clock::now();
    const std::string name = sys::fromPath(shown);
    // Checked after the attempt, so even a limit of zero gives one try.
    if (now >= deadline) {
      return fail("{} {}: the file is held by another program (often an antivirus scan) "
                  "and stayed so for {}: {}",
                  op, name, formatDuration(held.limit), win32Message(code));
    }
    if (!told) {
      logf("[Files] {} is held by another program (often an antivirus scan); trying again for "
           "up to {}",
           name, formatDuration(held.limit));
      told = true;
    }
    // Cut to the time left, so that one more attempt follows at about the deadline. With a first
    // pause of 50 ms and a maximum of 300 ms the waits are 50, 100, 200, 300, 300. An error from
    // the sleep ends the retrying and is returned as it is.
    if (auto r = sleepFor(ctx, std::min<Clock::duration>(pause, deadline - now)); !r) return r;
    pause = std::min<Clock::duration>(pause * 2, held.maxPause);
  }
}

}  // namespace

Result<void> removeFile(const std::filesystem::path& path, const HeldFileOptions& held,
                        const Context& ctx) {
  const std::filesystem::path os = sys::osPath(path);
  return whileHeld("remove", path, held, ctx, [&]() -> DWORD {
    if (DeleteFileW(os.c_str())) return 0;
    const DWORD code = GetLastError();
    // A file that is already gone counts as removed.
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? 0 : code;
  });
}

Result<void> renameFile(const std::filesystem::path& from, const std::filesystem::path& to,
                        const HeldFileOptions& held, const Context& ctx) {
  const std::filesystem::path osFrom = sys::osPath(from);
  const std::filesystem::path osTo = sys::osPath(to);
  return whileHeld("rename", to, held, ctx, [&]() -> DWORD {
    // Takes the place of an existing target and returns only once the move has reached the disk.
    // Without leave to copy, the move works only within one volume.
    return MoveFileExW(osFrom.c_str(), osTo.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? 0
               : GetLastError();
  });
}

Result<DiskSpace> diskSpace(const std::filesystem::path& path) {
  std::wstring dir = sys::osPath(path).native();
  std::error_code ec;
  // The call takes a directory only.
  if (std::filesystem::is_regular_file(dir, ec)) {
    dir = std::filesystem::path(dir).parent_path().native();
  }
  // A share's root is only taken with the closing backslash.
  if (!dir.ends_with(L'\\')) dir.push_back(L'\\');
  // The first figure is what the calling user may still use, which a quota can make smaller than
  // the free space.
  ULARGE_INTEGER available{}, capacity{};
  if (!GetDiskFreeSpaceExW(dir.c_str(), &available, &capacity, nullptr)) {
    return fail(win32Error("statfs", path, GetLastError()));
  }
  return DiskSpace{available.QuadPart, capacity.QuadPart};
}

// `mode` has no meaning on Windows: the new file takes the directory's ACL.
Result<PreparedReplace> prepareReplace(const std::filesystem::path& path, std::string_view data,
                                       unsigned /*mode*/) {
  static std::atomic<unsigned long> counter{0};
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = L".";
  // In the target's own folder, so the later rename stays on one volume. Process id and counter
  // keep writers apart: the first write of a.json by process 412 goes to ".a.json.tmp-412-0".
  std::filesystem::path tmp =
      dir / fmt::format(L".{}.tmp-{}-{}", path.filename().wstring(), GetCurrentProcessId(),
                        counter.fetch_add(1));

  HANDLE h = CreateFileW(sys::osPath(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(win32Error("open", tmp, GetLastError()));

  // Closes before deleting, because the file was opened without sharing and cannot be deleted
  // while the handle is open.
  auto abandon = [&](Error e) -> Result<PreparedReplace> {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    DeleteFileW(sys::osPath(tmp).c_str());
    return fail(std::move(e));
  };

  while (!data.empty()) {
    // WriteFile counts in 32 bits, so large data goes in pieces of at most 1 GiB: 2.5 GiB takes
    // three calls. The loop advances by what was really written.
    DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!WriteFile(h, data.data(), chunk, &written, nullptr)) {
      return abandon(win32Error("write", tmp, GetLastError()));
    }
    data.remove_prefix(written);
  }
  // The content must be on disk before the rename, or a power loss could leave the target's name
  // on an incomplete file.
  if (!FlushFileBuffers(h)) return abandon(win32Error("sync", tmp, GetLastError()));
  BOOL closed = CloseHandle(h);
  // Marks the handle as done, so that abandon does not close it a second time.
  h = INVALID_HANDLE_VALUE;
  if (!closed) return abandon(win32Error("close", tmp, GetLastError()));
  return PreparedReplace{tmp, path};
}

Result<void> finishReplace(const PreparedReplace& p, const HeldFileOptions& held) {
  if (auto r = renameFile(p.temp, p.target, held); !r) {
    discardReplace(p);
    return r;
  }
  return {};
}

void discardReplace(const PreparedReplace& p) { DeleteFileW(sys::osPath(p.temp).c_str()); }

Result<void> writeFileAtomic(const std::filesystem::path& path, std::string_view data,
                             unsigned mode, const HeldFileOptions& held) {
  auto prepared = prepareReplace(path, data, mode);
  if (!prepared) return fail(prepared.error());
  return finishReplace(*prepared, held);
}

// Matches by name alone, whatever the process id, so a replacement prepared but not yet finished
// would go too: call it while no write to this path is under way. Errors are dropped.
void removeAtomicWriteLeftovers(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // The names writeFileAtomic gives its temporary files.
  const std::wstring prefix = L"." + path.filename().wstring() + L".tmp-";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(sys::osPath(dir), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::wstring name = it->path().filename().wstring();
    if (name.size() > prefix.size() && name.starts_with(prefix) && it->is_regular_file(ec)) {
      std::filesystem::remove(it->path(), ec);
      ec.clear();
    }
  }
}

}  // namespace vl::platform
