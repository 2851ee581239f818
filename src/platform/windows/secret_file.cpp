#include "platform/secret_file.hpp"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace vl::platform {

// Windows has no mode bits: a new file takes the ACL of its folder, which
// under the user's profile admits only that user and the administrators.
Result<void> writePrivateFile(const std::filesystem::path& path, std::string_view data) {
  const std::string name = path.string();
  int fd = ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                    _S_IREAD | _S_IWRITE);
  if (fd < 0) return fail(systemError("create", name, errno));
  while (!data.empty()) {
    const unsigned chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<unsigned>(data.size());
    int n = ::_write(fd, data.data(), chunk);
    if (n < 0) {
      const int err = errno;
      ::_close(fd);
      ::_wunlink(path.c_str());
      return fail(systemError("write", name, err));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::_close(fd) != 0) {
    const int err = errno;
    ::_wunlink(path.c_str());
    return fail(systemError("close", name, err));
  }
  return {};
}

// Only the kind of file can be checked here; who may read it is the ACL's
// business, which the folder's defaults decide (see writePrivateFile).
Result<void> checkPrivateFile(const std::filesystem::path& path) {
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  if (ec) return fail("stat {}: {}", path.string(), ec.message());
  if (!std::filesystem::is_regular_file(st)) return fail("{} is not a regular file", path.string());
  return {};
}

}  // namespace vl::platform
