/*
 * Creates files with owner-only permissions and checks that an existing file has no group or other
 * bits. A write that fails after creation removes the file, so callers don't find a partial one.
 */
#include "platform/secret_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace vl::platform {

Result<void> writePrivateFile(const std::filesystem::path& path, std::string_view data) {
  const std::string name = path.string();
  // O_EXCL makes an existing path an error, so neither the write nor the unlink in abandon touches
  // a file that was there before.
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(systemError("create", name, errno));
  auto abandon = [&](Error e) -> Result<void> {
    ::close(fd);
    ::unlink(name.c_str());
    return fail(std::move(e));
  };
  // The umask can only take bits away; this makes sure none were added.
  if (::fchmod(fd, 0600) != 0) return abandon(systemError("chmod", name, errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(systemError("write", name, errno));
    }
    // write may take fewer bytes than asked; the rest goes in the next round.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return abandon(systemError("sync", name, errno));
  // Doesn't go through abandon, which would close the descriptor again.
  if (::close(fd) != 0) {
    ::unlink(name.c_str());
    return fail(systemError("close", name, errno));
  }
  return {};
}

Result<void> checkPrivateFile(const std::filesystem::path& path) {
  const std::string name = path.string();
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return fail(systemError("stat", name, errno));
  if (!S_ISREG(st.st_mode)) return fail("{} is not a regular file", name);
  // Mode 0640 leaves 040 here and is refused; 0600 and 0400 pass.
  if ((st.st_mode & 077) != 0)
    return fail("{} is open to group or others (mode {:04o}); run: chmod 600 {}", name,
                st.st_mode & 07777, name);
  return {};
}

}  // namespace vl::platform
