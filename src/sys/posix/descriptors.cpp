#include "sys/descriptors.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <ext/stdio_filebuf.h>

namespace vl::sys {

namespace {

// An istream that owns its buffer, which owns the descriptor.
class FdInputStream : public std::istream {
 public:
  explicit FdInputStream(int fd) : std::istream(nullptr), buf_(fd, std::ios::in | std::ios::binary) {
    rdbuf(&buf_);
  }

 private:
  __gnu_cxx::stdio_filebuf<char> buf_;
};

}  // namespace

void keepFromChildren(std::intptr_t handle) {
  const int fd = static_cast<int>(handle);
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void prepareListenSocket(std::intptr_t handle) {
  int on = 1;
  ::setsockopt(static_cast<int>(handle), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

void keepAllFromChildren() {
#if defined(__linux__) && defined(CLOSE_RANGE_CLOEXEC)
  // One call since Linux 5.11.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  DIR* d = ::opendir("/dev/fd");
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd > 2 && fd != ::dirfd(d)) keepFromChildren(fd);
  }
  ::closedir(d);
}

std::FILE* openStdioFile(const std::filesystem::path& path, const char* mode) {
  // "e": O_CLOEXEC, set with the open itself, so no spawn on another
  // thread sees the descriptor without it.
  return std::fopen(path.c_str(), (std::string(mode) + "e").c_str());
}

std::unique_ptr<std::istream> openReadStream(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_unique<FdInputStream>(fd);
}

bool seekFile(std::FILE* f, std::int64_t offset) {
  return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
}

}  // namespace vl::sys
