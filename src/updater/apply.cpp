#include <cerrno>
#include <cstdio>
#include <system_error>

#include "common/files.hpp"
#include "platform/detach.hpp"
#include "sys/text.hpp"
#include "updater/script.hpp"
#include "updater/updater.hpp"

namespace vl::updater {

namespace fs = std::filesystem;

Result<void> copyFile(const fs::path& src, const fs::path& dst) {
  auto in = openFile(src, "rb");
  if (!in) return fail(in.error());
  auto out = openFile(dst, "wb");
  if (!out) return fail(out.error());
  std::string buf(1 << 20, '\0');
  for (;;) {
    std::size_t n = std::fread(buf.data(), 1, buf.size(), in->get());
    if (n > 0 && std::fwrite(buf.data(), 1, n, out->get()) != n)
      return fail(systemError("write", dst.string(), errno != 0 ? errno : EIO));
    if (n < buf.size()) break;
  }
  if (std::ferror(in->get())) return fail(systemError("read", src.string(), errno != 0 ? errno : EIO));
  // A failed flush at close is a failed copy: the backup must be whole.
  if (std::fclose(out->release()) != 0)
    return fail(systemError("write", dst.string(), errno != 0 ? errno : EIO));
  return {};
}

Result<void> Updater::ApplyUpdate(const fs::path& newExe) const {
  auto prepared = PrepareUpdate(newExe);
  if (!prepared) return fail(prepared.error());
  return StartUpdate(*prepared);
}

Result<PreparedUpdate> Updater::PrepareUpdate(const fs::path& newExe) const {
  auto exe = currentExecutable();
  if (!exe) return fail(Error::wrap(exe.error(), "failed to get current executable: {}", exe.error()));
  fs::path backup = *exe;
  backup += ".backup";
  if (auto r = copyFile(*exe, backup); !r)
    return fail(Error::wrap(r.error(), "failed to create backup: {}", r.error()));
  // A restored backup must still start.
  std::error_code ec;
  auto mode = fs::status(*exe, ec).permissions();
  if (!ec) fs::permissions(backup, mode, ec);
  if (ec) {
    Error cause = systemError("chmod", backup.string(), ec.value());
    return fail(Error::wrap(cause, "failed to create backup: {}", cause));
  }
  return writeScript(*exe, fs::absolute(newExe), backup);
}

Result<PreparedUpdate> Updater::writeScript(const fs::path& exe, const fs::path& newExe,
                                            const fs::path& backup) const {
  // The folder exists once a download has run; it is not made here.
  const fs::path script = fs::absolute(appRoot_ / "temp" / updateScriptName());
  const std::string text = updateScriptText(opts_.script);
  {
    auto out = openFile(script, "wb");
    if (!out) return fail(Error::wrap(out.error(), "failed to create update script: {}", out.error()));
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), out->get()) != text.size() ||
        std::fclose(out->release()) != 0) {
      Error cause = systemError("write", sys::fromPath(script), errno != 0 ? errno : EIO);
      return fail(Error::wrap(cause, "failed to create update script: {}", cause));
    }
    std::error_code ec;
    fs::permissions(script,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    ec);  // the script is run through the shell; the mode is a courtesy
  }
  // cmd cannot wait for a process id: a copy of this executable does it
  // (the running file itself is what the script replaces). The POSIX
  // script asks the backup, a copy already, whether the new one answers.
  ScriptPaths paths{.newExe = newExe, .exe = exe, .backup = backup, .marker = rolledBackFile(fs::absolute(appRoot_)),
                    .answerURL = opts_.answerURL};
  {
    std::lock_guard lock(mu_);
    paths.version = downloadedVersion_;
  }
  if (updateScriptNeedsWaiter()) {
    paths.waiter = fs::absolute(script.parent_path() / "update" / kWaiterName);
    if (auto r = copyFile(exe, paths.waiter); !r)
      return fail(Error::wrap(r.error(), "failed to create update script: {}", r.error()));
  } else {
    paths.waiter = backup;
  }
  return PreparedUpdate{script, updateScriptEnvironment(platform::currentProcessId(), paths)};
}

Result<void> Updater::StartUpdate(const PreparedUpdate& prepared) const {
  if (auto r = platform::startDetachedScript(prepared.script, prepared.env); !r)
    return fail(Error::wrap(r.error(), "failed to start update script: {}", r.error()));
  // The services go first, so the new launcher finds their ports free; the
  // script waits for this process to end.
  if (opts_.beforeExit) opts_.beforeExit();
  platform::exitProcess(0);
}

}  // namespace vl::updater
