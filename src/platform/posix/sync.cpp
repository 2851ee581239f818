#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/platform.hpp"

namespace vl::platform {

namespace {

Result<void> syncFd(int fd, const std::string& name, bool isDir) {
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    // Some file systems cannot flush a directory; its files are flushed.
    if (isDir && (errno == EINVAL || errno == ENOTSUP)) return {};
    return fail(systemError("sync", name, errno));
  }
  return {};
}

Result<void> syncOne(const std::string& path, bool isDir) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (isDir ? O_DIRECTORY : 0));
  if (fd < 0) return fail(systemError("open", path, errno));
  auto r = syncFd(fd, path, isDir);
  ::close(fd);
  return r;
}

Result<void> syncTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(systemError("stat", path, errno));
  if (S_ISREG(st.st_mode)) return syncOne(path, false);
  if (!S_ISDIR(st.st_mode)) return {};  // links and special files hold no data of ours

  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return fail(systemError("open", path, errno));
  Result<void> r;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    r = syncTree(path + "/" + name);
    if (!r) break;
    errno = 0;
  }
  if (r && errno != 0) r = fail(systemError("readdir", path, errno));
  ::closedir(d);
  if (!r) return r;
  return syncOne(path, true);
}

}  // namespace

Result<void> syncPath(const std::filesystem::path& path) {
  if (auto r = syncTree(path.string()); !r) return r;
  // The entry naming the path lives in its parent directory.
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  return syncOne(parent.string(), true);
}

Result<void> syncContent(const std::filesystem::path& path) { return syncTree(path.string()); }

Result<void> syncDirectory(const std::filesystem::path& path) {
  return syncOne(path.empty() ? std::string(".") : path.string(), true);
}

void startWriteback(std::FILE* f, std::int64_t offset, std::int64_t length) {
#if defined(__linux__)
  if (f == nullptr || length <= 0) return;
  // Queues the range's dirty pages for writing and returns; errors surface
  // again at the final fsync.
  (void)::sync_file_range(::fileno(f), offset, length, SYNC_FILE_RANGE_WRITE);
#else
  (void)f;
  (void)offset;
  (void)length;
#endif
}

}  // namespace vl::platform
