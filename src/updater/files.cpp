/*
 * Makes folders, opens files and copies a response body into one, turning system failures into
 * errors that name the path.
 */
#include "updater/files.hpp"

#include <cerrno>
#include <system_error>

#include "platform/descriptors.hpp"

namespace vl::updater {

Result<void> makeDirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(systemError("mkdir", dir.string(), ec.value()));
  return {};
}

Result<FilePtr> createFile(const std::filesystem::path& path) {
  // Cleared so that a value left by an earlier call is not reported; if the failure sets none, EIO
  // is used.
  errno = 0;
  FilePtr f(platform::openStdioFile(path, "wb"));
  if (!f) return fail(systemError("open", path.string(), errno != 0 ? errno : EIO));
  return f;
}

Result<void> saveBody(http::Response& body, FilePtr out, const std::filesystem::path& path) {
  std::string buf(http::kMaxBlock, '\0');
  for (;;) {
    auto n = body.read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    errno = 0;
    if (std::fwrite(buf.data(), 1, *n, out.get()) != *n)
      return fail(systemError("write", path.string(), errno != 0 ? errno : EIO));
  }
  errno = 0;
  // release() comes first, or FilePtr would close the file a second time. Closing flushes buffered
  // data, so a full disk may show only here.
  if (std::fclose(out.release()) != 0)
    return fail(systemError("close", path.string(), errno != 0 ? errno : EIO));
  return {};
}

}  // namespace vl::updater
