/*
 * Replaces files atomically and does the small file chores around that. prepareReplace writes and
 * syncs the whole content into a temporary file beside the target; finishReplace then renames it
 * over the target, or discardReplace deletes it, so a reader opening the target finds the old
 * content or the new, not a mix. writeFileAtomic runs both steps in one go. A process that dies
 * between them leaves its temporary file behind, which removeAtomicWriteLeftovers finds by the
 * shared name pattern.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/platform.hpp"

namespace vl::platform {

namespace {

// write may take fewer bytes than asked, so the view shrinks by what was taken: 10 bytes with 4
// accepted leave 6 for the next round. Empty data writes nothing and succeeds.
Result<void> writeAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("write", name, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<PreparedReplace> prepareReplace(const std::filesystem::path& path, std::string_view data,
                                       unsigned mode) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const std::string target = path.string();

  // An existing file keeps its permission bits; a new one gets `mode`.
  mode_t bits = static_cast<mode_t>(mode) & 07777;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) bits = st.st_mode & 07777;

  // Staying in the target's directory keeps the later rename within one file system, where it is
  // atomic. For conf/a.json the template is conf/.a.json.tmp-XXXXXX, whose last six characters
  // mkostemp overwrites in place.
  std::string tmp = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  // Close-on-exec: child processes started meanwhile must not inherit it.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail(systemError("open", tmp, errno));

  auto abandon = [&](Error e) -> Result<PreparedReplace> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };

  if (auto r = writeAll(fd, data, tmp); !r) return abandon(r.error());
  // mkostemp creates the file for its owner alone; fchmod then sets the exact bits, which the
  // umask does not touch.
  if (::fchmod(fd, bits) != 0) return abandon(systemError("chmod", tmp, errno));
  // Flushed before any rename, so that a crash cannot leave the target's name on content that had
  // not reached the disk.
  if (::fsync(fd) != 0) return abandon(systemError("sync", tmp, errno));
  int rc = ::close(fd);
  // Cleared even when close failed, so that abandon does not close the number again: another
  // thread may have been given it meanwhile.
  fd = -1;
  if (rc != 0) return abandon(systemError("close", tmp, errno));
  return PreparedReplace{tmp, path};
}

Result<DiskSpace> diskSpace(const std::filesystem::path& path) {
  std::error_code ec;
  const auto info = std::filesystem::space(path, ec);
  if (ec) return fail(systemError("statfs", path.string(), ec.value()));
  return DiskSpace{info.available, info.capacity};
}

// Nothing holds a file against a rename or removal here: one try each.
Result<void> removeFile(const std::filesystem::path& path, const HeldFileOptions&,
                        const Context&) {
  // A file that is already missing counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(systemError("remove", path.string(), errno));
  }
  return {};
}

Result<void> renameFile(const std::filesystem::path& from, const std::filesystem::path& to,
                        const HeldFileOptions&, const Context&) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail(systemError("rename", from.string() + " " + to.string(), errno));
  }
  return {};
}

Result<void> finishReplace(const PreparedReplace& p, const HeldFileOptions&) {
  const std::string target = p.target.string();
  if (::rename(p.temp.c_str(), target.c_str()) != 0) {
    Error e = systemError("rename", p.temp.string() + " " + target, errno);
    ::unlink(p.temp.c_str());
    return fail(std::move(e));
  }

  // Make the rename itself durable. The new content is already in place, so
  // a directory that cannot be flushed (some file systems refuse) is not an
  // error for the caller.
  std::filesystem::path dir = p.target.parent_path();
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

void discardReplace(const PreparedReplace& p) { ::unlink(p.temp.c_str()); }

Result<void> writeFileAtomic(const std::filesystem::path& path, std::string_view data,
                             unsigned mode, const HeldFileOptions& held) {
  auto prepared = prepareReplace(path, data, mode);
  if (!prepared) return fail(prepared.error());
  return finishReplace(*prepared, held);
}

// Cannot tell a leftover from a temporary file still being written, so no write of the same path
// may be under way. Failures are passed over silently.
void removeAtomicWriteLeftovers(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // The names writeFileAtomic gives its temporary files.
  const std::string prefix = "." + path.filename().string() + ".tmp-";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > prefix.size() && name.starts_with(prefix) && it->is_regular_file(ec)) {
      std::filesystem::remove(it->path(), ec);
      ec.clear();
    }
  }
}

}  // namespace vl::platform
