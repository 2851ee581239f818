// Windows implementation (kept beside the POSIX one, not built here).
#include "sys/descriptors.hpp"

#include <windows.h>

#include <fstream>
#include <string>

namespace vl::sys {

void keepFromChildren(std::intptr_t handle) {
  SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
}

// Nothing to do: every spawn passes the list of handles to inherit.
void keepAllFromChildren() {}

std::FILE* openStdioFile(const std::filesystem::path& path, const char* mode) {
  // "N": not inherited by child processes.
  std::wstring m;
  for (const char* c = mode; *c != '\0'; ++c) m.push_back(static_cast<wchar_t>(*c));
  return _wfopen(path.c_str(), (m + L"N").c_str());
}

std::unique_ptr<std::istream> openReadStream(const std::filesystem::path& path) {
  // Every spawn passes an explicit list of the handles to inherit, so a
  // plain stream is kept from children already.
  auto in = std::make_unique<std::ifstream>(path, std::ios::binary);
  if (!*in) return nullptr;
  return in;
}

bool seekFile(std::FILE* f, std::int64_t offset) { return _fseeki64(f, offset, SEEK_SET) == 0; }

}  // namespace vl::sys
