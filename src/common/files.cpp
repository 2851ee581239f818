/*
 * Wraps stdio and directory calls so that a failing step comes back as a systemError naming the
 * operation and the path. FilePtr owns a handle, while seekTo and writeBlock borrow a raw FILE*. A
 * writer should end with closeFile, because FilePtr's own deleter discards the result of fclose.
 */
#include "common/files.hpp"

#include <cerrno>
#include <system_error>

#include "sys/descriptors.hpp"
#include "sys/text.hpp"

namespace vl {

namespace {

// A C library call may fail without setting errno; EIO then keeps the message from reading as
// success.
int lastErrno() { return errno != 0 ? errno : EIO; }

}  // namespace

Result<FilePtr> openFile(const std::filesystem::path& path, const char* mode, Buffering buffering) {
  // Cleared so that lastErrno cannot report a value left by an earlier call.
  errno = 0;
  FilePtr f(sys::openStdioFile(path, mode));
  if (!f) return fail(systemError("open", sys::fromPath(path), lastErrno()));
  if (buffering == Buffering::none) std::setvbuf(f.get(), nullptr, _IONBF, 0);
  return f;
}

Result<void> seekTo(std::FILE* f, std::int64_t offset, const std::filesystem::path& path) {
  if (!sys::seekFile(f, offset)) return fail(systemError("seek", sys::fromPath(path), lastErrno()));
  return {};
}

Result<void> writeBlock(std::FILE* f, const char* data, std::size_t n,
                        const std::filesystem::path& path) {
  errno = 0;
  if (std::fwrite(data, 1, n, f) != n)
    return fail(systemError("write", sys::fromPath(path), lastErrno()));
  return {};
}

Result<void> closeFile(FilePtr& f, const std::filesystem::path& path) {
  // Ownership is given up first: fclose ends the stream even when it fails, so the deleter must
  // not close it again. An empty FilePtr counts as success.
  std::FILE* raw = f.release();
  errno = 0;
  if (raw != nullptr && std::fclose(raw) != 0)
    return fail(systemError("close", sys::fromPath(path), lastErrno()));
  return {};
}

Result<void> makeDirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(sys::osPath(dir), ec);
  if (ec) return fail(systemError("mkdir", sys::fromPath(dir), ec.value()));
  return {};
}

Result<std::string> readWholeFile(const std::filesystem::path& path) {
  const std::string name = sys::fromPath(path);
  errno = 0;
  FilePtr f(sys::openStdioFile(path, "rb"));
  if (!f) {
    const int err = lastErrno();
    // Windows refuses to open a directory at all (EACCES); report it as
    // POSIX does, where the open succeeds and the read fails.
    std::error_code ec;
    if (err == EACCES && std::filesystem::is_directory(sys::osPath(path), ec))
      return fail(systemError("read", name, EISDIR));
    return fail(systemError("open", name, err));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    out.append(buf, n);
    // A short count means end of file or an error, and ferror tells which. A file of exactly 65536
    // bytes takes a second read that returns 0.
    if (n < sizeof buf) {
      if (std::ferror(f.get())) return fail(systemError("read", name, lastErrno()));
      break;
    }
  }
  return out;
}

}  // namespace vl
