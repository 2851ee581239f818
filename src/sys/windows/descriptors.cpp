// Windows implementation (kept beside the POSIX one, not built here).
#include "sys/descriptors.hpp"

#include <winsock2.h>
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "sys/text.hpp"

namespace vl::sys {

void keepFromChildren(std::intptr_t handle) {
  SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
}

void prepareListenSocket(std::intptr_t handle) {
  BOOL on = TRUE;
  setsockopt(static_cast<SOCKET>(handle), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
             reinterpret_cast<const char*>(&on), sizeof on);
}

// Nothing to do: every spawn passes the list of handles to inherit.
void keepAllFromChildren() {}

std::FILE* openStdioFile(const std::filesystem::path& shown, const char* mode) {
  const std::filesystem::path path = osPath(shown);
  // "N": not inherited by child processes.
  std::wstring m;
  bool exclusive = false;
  for (const char* c = mode; *c != '\0'; ++c) {
    if (*c == 'x') exclusive = true;
    else m.push_back(static_cast<wchar_t>(*c));
  }
  if (!exclusive) return _wfopen(path.c_str(), (m + L"N").c_str());
  // Older C runtimes refuse "x": create the file exclusively here and hand
  // the descriptor to stdio ("w" modes only, as "x" requires).
  int flags = _O_CREAT | _O_EXCL | _O_NOINHERIT | (m.find(L'+') != std::wstring::npos ? _O_RDWR : _O_WRONLY);
  if (m.find(L'b') != std::wstring::npos) flags |= _O_BINARY;
  int fd = _wopen(path.c_str(), flags, _S_IREAD | _S_IWRITE);
  if (fd < 0) return nullptr;
  std::FILE* f = _wfdopen(fd, m.c_str());
  if (f == nullptr) _close(fd);
  return f;
}

std::unique_ptr<std::istream> openReadStream(const std::filesystem::path& path) {
  // Every spawn passes an explicit list of the handles to inherit, so a
  // plain stream is kept from children already.
  auto in = std::make_unique<std::ifstream>(osPath(path), std::ios::binary);
  if (!*in) return nullptr;
  return in;
}

bool seekFile(std::FILE* f, std::int64_t offset) { return _fseeki64(f, offset, SEEK_SET) == 0; }

}  // namespace vl::sys
