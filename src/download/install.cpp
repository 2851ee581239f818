// Installation steps after a verified download: unpacking an archive and
// running the post-install command.

#include <cctype>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include <zip.h>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/scope_guard.hpp"
#include "download/install.hpp"
#include "download/transfer_util.hpp"
#include "platform/platform.hpp"
#include "sys/text.hpp"

namespace vl::download {

namespace fs = std::filesystem;

namespace {

struct ZipCloser {
  void operator()(zip_t* z) const noexcept {
    if (z != nullptr) zip_discard(z);  // read-only: nothing to write back
  }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const noexcept {
    if (f != nullptr) zip_fclose(f);
  }
};

// The last element of an entry name; "/" and "\" both separate elements and
// a leading drive ("C:") is dropped, so the result never leaves the target.
std::string_view entryBaseName(std::string_view name) {
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) {
    name.remove_prefix(2);
  }
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  auto sep = name.find_last_of("/\\");
  if (sep != std::string_view::npos) name.remove_prefix(sep + 1);
  return name;
}

// A directory entry: a name ending in "/", or the directory bit in the
// attributes of the system that made the archive.
bool isDirectoryEntry(zip_t* za, zip_uint64_t index, std::string_view name) {
  if (name.ends_with('/')) return true;
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attr) != 0) return false;
  constexpr zip_uint32_t kUnixTypeMask = 0170000;
  constexpr zip_uint32_t kUnixDir = 0040000;
  constexpr zip_uint32_t kMsdosDir = 0x10;
  switch (opsys) {
    case ZIP_OPSYS_UNIX:
    case ZIP_OPSYS_OS_X:
      return ((attr >> 16) & kUnixTypeMask) == kUnixDir;
    case ZIP_OPSYS_DOS:
    case ZIP_OPSYS_WINDOWS_NTFS:
    case ZIP_OPSYS_VFAT:
      return (attr & kMsdosDir) != 0;
    default:
      return false;
  }
}

Result<std::uint64_t> freeSpace(const fs::path& p) {
  auto info = platform::diskSpace(p);
  if (!info) return fail(info.error());
  return info->available;
}

Error zipError(std::string_view op, const fs::path& path, zip_error_t* err) {
  return Error(fmt::format("{} {}: {}", op, path.string(), zip_error_strerror(err)));
}

}  // namespace

Result<void> extractFile(const fs::path& archive, const fs::path& targetDir,
                         const std::string& format, const FreeSpaceProbe& freeDiskSpace,
                         const platform::HeldFileOptions& held, const Context& ctx) {
  if (format != "zip") return fail("unsupported extract format: {}", format);

  std::error_code ec;
  // Opened by us and handed over as a stream: libzip's own open takes a
  // narrow name, which on Windows is neither UTF-8 nor long-path safe.
  auto in = openFile(archive, "rb");
  if (!in) return fail(in.error());
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_filep_create(in->get(), 0, -1, &err);
  if (src != nullptr) in->release();  // the source closes it
  std::unique_ptr<zip_t, ZipCloser> za(
      src != nullptr ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr);
  if (!za) {
    if (src != nullptr) zip_source_free(src);
    Error e = zipError("open", archive, &err);
    zip_error_fini(&err);
    return fail(std::move(e));
  }
  zip_error_fini(&err);

  // The files to write and their sizes, from the central directory.
  struct Planned {
    zip_uint64_t index;
    std::string name;
    std::uint64_t size;
  };
  std::vector<Planned> plan;
  std::uint64_t need = 0;
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), index, 0, &st) != 0 || st.name == nullptr) {
      return fail(zipError("read", archive, zip_get_error(za.get())));
    }
    if (isDirectoryEntry(za.get(), index, st.name)) continue;
    const std::uint64_t size = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
    plan.push_back({index, st.name, size});
    need += size;
  }

  // An archive that would fill the disk fails before anything is written,
  // so that its "failed" record can still be saved.
  fs::path existing = targetDir;
  while (!fs::exists(sys::osPath(existing), ec) && existing.has_relative_path()) {
    existing = existing.parent_path();
  }
  auto space = freeDiskSpace ? freeDiskSpace(existing) : freeSpace(existing);
  if (!space) {
    logf("[Download] cannot tell the free space for {}: {}", targetDir.string(), space.error());
  } else if (need > *space) {
    return fail("not enough disk space to unpack {}: need {} bytes, {} free", archive.string(),
                need, *space);
  }

  fs::create_directories(sys::osPath(targetDir), ec);
  if (ec) return fail(systemError("mkdir", targetDir.string(), ec.value()));

  auto buf = std::make_unique<char[]>(detail::kBlockSize);
  for (const Planned& p : plan) {
    const zip_uint64_t index = p.index;
    std::string_view name(p.name);

    std::string_view base = entryBaseName(name);
    if (base.empty() || base == "." || base == "..") {
      return fail("invalid entry name in {}: {}", archive.string(), name);
    }
    fs::path out = targetDir / sys::toPath(base);
    fs::create_directories(sys::osPath(out.parent_path()), ec);
    if (ec) return fail(systemError("mkdir", out.parent_path().string(), ec.value()));

    std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(za.get(), index, 0));
    if (!entry) {
      return fail(zipError(fmt::format("open entry {} in", name), archive,
                           zip_get_error(za.get())));
    }
    // Whatever sits at the output path is replaced, never written through:
    // a symbolic link planted in the target would lead outside it. The
    // exclusive create refuses anything that appears meanwhile.
    if (auto st = fs::symlink_status(sys::osPath(out), ec);
        !ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::directory) {
      if (auto r = platform::removeFile(out, held, ctx); !r) return r;
    }
    auto file = openFile(out, "wbx", Buffering::none);
    if (!file) return fail(file.error());

    std::uint64_t written = 0;
    for (;;) {
      zip_int64_t n = zip_fread(entry.get(), buf.get(), detail::kBlockSize);
      if (n < 0) {
        return fail(zipError(fmt::format("read entry {} in", name), archive,
                             zip_file_get_error(entry.get())));
      }
      if (n == 0) break;
      // The space check trusted the declared sizes; an entry may not outgrow its own.
      written += static_cast<std::uint64_t>(n);
      if (written > p.size) {
        return fail("entry {} in {} is larger than its declared size of {} bytes", name,
                    archive.string(), p.size);
      }
      if (auto w = writeBlock(file->get(), buf.get(), static_cast<std::size_t>(n), out);
          !w) {
        return w;
      }
    }
    if (auto c = closeFile(*file, out); !c) return c;
  }
  return {};
}

Result<void> runPostInstall(const std::string& command, const fs::path& appRoot,
                            const Context& ctx, const PostInstallLimits& limits) {
  logf("[PostInstall] Executing: {}\n", command);

  std::vector<std::string> words;
  for (std::size_t i = 0; i < command.size();) {
    while (i < command.size() && std::isspace(static_cast<unsigned char>(command[i]))) ++i;
    std::size_t start = i;
    while (i < command.size() && !std::isspace(static_cast<unsigned char>(command[i]))) ++i;
    if (i > start) words.emplace_back(command, start, i - start);
  }
  if (words.empty()) return fail("empty post-install command");

  fs::path program = sys::toPath(words.front());
  if (!program.is_absolute()) program = appRoot / program;
  std::vector<std::string> rest(words.begin() + 1, words.end());
  auto [exe, args] = platform::postInstallCommand(sys::fromPath(program), rest);

  const fs::path python = appRoot / "python_embeded";
  std::vector<std::string> env{
      "PYTHONPATH=" + sys::fromPath(python),
      fmt::format("PATH={}{}{}", sys::fromPath(python), platform::pathListSeparator(),
                  sys::environmentVariable("PATH").value_or("")),
  };

  auto [scope, cancel] = withTimeout(ctx, limits.limit);
  ScopeGuard endScope(cancel);
  auto ran = platform::runCapture(exe, args, appRoot, env, {scope, limits.drain});
  std::string output;
  Error cause;
  if (!ran && scope.done()) {
    // Ended from outside (the run's cancellation) or by its own limit.
    Error err = ctx.err().value_or(
        Error(fmt::format("post-install timed out after {}", formatDuration(limits.limit))));
    logf("[PostInstall] Failed: {}\n", err);
    return fail(std::move(err));
  }
  if (!ran) {
    cause = ran.error();
  } else if (ran->exitCode != 0) {
    output = std::move(ran->output);
    cause = Error(fmt::format("exit status {}", ran->exitCode));
  } else {
    logf("[PostInstall] Success: {}\n", ran->output);
    return {};
  }
  logf("[PostInstall] Failed: {}\nOutput: {}\n", cause, output);
  return fail(Error::wrap(cause, "post-install failed: {}\nOutput: {}", cause, output));
}

}  // namespace vl::download
