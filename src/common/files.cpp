#include "common/files.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <memory>

#include "platform/descriptors.hpp"

namespace vl {

Result<std::string> readWholeFile(const std::filesystem::path& path) {
  const std::string name = path.string();
  errno = 0;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(platform::openStdioFile(name, "rb"), &std::fclose);
  if (!f) {
    const int err = errno != 0 ? errno : EIO;
    // Windows refuses to open a directory at all (EACCES); report it as
    // POSIX does, where the open succeeds and the read fails.
    std::error_code ec;
    if (err == EACCES && std::filesystem::is_directory(path, ec))
      return fail(systemError("read", name, EISDIR));
    return fail(systemError("open", name, err));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    out.append(buf, n);
    if (n < sizeof buf) {
      if (std::ferror(f.get())) return fail(systemError("read", name, errno != 0 ? errno : EIO));
      break;
    }
  }
  return out;
}

}  // namespace vl
