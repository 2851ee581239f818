#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/scope_guard.hpp"
#include "platform/child.hpp"
#include "platform/platform.hpp"
#include "platform/posix/keeper.hpp"

namespace vl::platform {

char pathListSeparator() { return ':'; }

std::pair<std::string, std::vector<std::string>> postInstallCommand(
    const std::string& program, const std::vector<std::string>& args) {
  return {program, args};
}

Result<ProcessResult> runCapture(const std::string& program, const std::vector<std::string>& args,
                                 const std::filesystem::path& cwd,
                                 const std::vector<std::string>& env,
                                 const CaptureOptions& opts) {
  // Found on the launcher's own search path, as a shell would.
  auto resolved = lookPath(program);
  if (!resolved) return fail(systemError("exec", program, ENOENT));
  if (auto err = opts.ctx.err()) return fail(*err);

  int out[2];
  // Close-on-exec so children started by other threads never hold our pipe.
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(systemError("pipe", "", errno));
  // What the program leaves running when it exits is not ours to end; only
  // the context's end takes the whole tree.
  auto kept = posix::startKept(ChildCommand{*resolved, args, cwd, environmentWith(env)},
                               {.output = out[1], .keepLeftovers = true});
  ::close(out[1]);
  if (!kept) {
    ::close(out[0]);
    return fail(kept.error());
  }
  ScopeGuard closeOutput([&] { ::close(out[0]); });

  // The context's end wakes the poll below through this descriptor. A
  // listener may still be running after unlisten returns, so it writes
  // under the lock that closing takes: never to a closed or reused number.
  struct Wake {
    std::mutex mu;
    int fd = -1;
  };
  auto wake = std::make_shared<Wake>();
  wake->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake->fd < 0) {
    posix::stopKept(kept->keeper);
    posix::readKeptStatus(kept->statusFd);
    ::waitpid(kept->keeper, nullptr, 0);
    return fail(systemError("eventfd", "", errno));
  }
  const Signal done = opts.ctx.doneSignal();
  const auto listener = done.listen([wake] {
    std::lock_guard lock(wake->mu);
    if (wake->fd < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake->fd, &one, sizeof one);
  });
  ScopeGuard closeWake([&] {
    done.unlisten(listener);
    std::lock_guard lock(wake->mu);
    ::close(wake->fd);
    wake->fd = -1;
  });

  ProcessResult result;
  bool outputOpen = true, stopped = false;
  std::optional<int> status;
  std::optional<Clock::time_point> drainUntil;
  char buf[8192];
  while (!status || outputOpen) {
    int timeout = -1;
    if (drainUntil) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*drainUntil - Clock::now());
      if (left.count() <= 0) break;
      timeout = static_cast<int>(left.count());
    }
    pollfd fds[3] = {{outputOpen ? out[0] : -1, POLLIN, 0},
                     {status ? -1 : kept->statusFd, POLLIN, 0},
                     {stopped ? -1 : wake->fd, POLLIN, 0}};
    int n = ::poll(fds, 3, timeout);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (fds[2].revents != 0) {
      // The keeper kills the tree and then reports as usual.
      posix::stopKept(kept->keeper);
      stopped = true;
    }
    if (fds[0].revents != 0) {
      ssize_t got = ::read(out[0], buf, sizeof buf);
      if (got > 0) {
        result.output.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        outputOpen = false;
      }
    }
    if (fds[1].revents != 0) {
      status = posix::readKeptStatus(kept->statusFd).value_or(-1);
      drainUntil = Clock::now() + opts.drain;
    }
  }
  posix::readKeptStatus(kept->statusFd);
  while (::waitpid(kept->keeper, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (stopped) return fail(opts.ctx.err().value_or(canceledError()));
  if (!status || *status < 0) return fail("wait {}: the command's keeper ended early", program);
  if (WIFEXITED(*status)) {
    result.exitCode = WEXITSTATUS(*status);
  } else if (WIFSIGNALED(*status)) {
    result.exitCode = 128 + WTERMSIG(*status);  // the shell's convention
  } else {
    result.exitCode = -1;
  }
  return result;
}

}  // namespace vl::platform
