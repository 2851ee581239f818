/*
 * Carries a child's stdout and stderr through two pipes to one reader thread, which cuts them into
 * lines and passes each to onLine. The write ends have to reach the child between open and start,
 * because start closes this process's copies before it launches the thread. The destructor wakes
 * the reader through a third pipe and joins it, so onLine runs on the reader thread and not after
 * destruction.
 */
#include "platform/output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

namespace vl::platform {

struct OutputCapture::State {
  OnLine onLine;
  std::size_t maxLine;
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  int wake[2] = {-1, -1};  // a byte here ends the reader
  std::thread reader;

  ~State() {
    for (int* p : {out, err, wake})
      for (int i = 0; i < 2; ++i)
        if (p[i] >= 0) ::close(p[i]);
  }

  // Splits what arrives into lines; a line longer than maxLine is cut.
  struct Stream {
    const char* name;
    int fd;
    std::string pending;
  };

  // With "ab\r\ncd" pending, "ab" goes out and "cd" stays for the next read, or goes out too when
  // flush is set. The views point into pending, so they hold only for the length of the onLine
  // call.
  void deliver(Stream& s, bool flush) {
    std::size_t start = 0;
    for (;;) {
      const auto nl = s.pending.find('\n', start);
      if (nl == std::string::npos) break;
      std::string_view line(s.pending.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      onLine(s.name, line);
      start = nl + 1;
    }
    s.pending.erase(0, start);
    // With maxLine 4, ten pending bytes without a newline go out as 4 and 4, and 2 stay.
    while (s.pending.size() >= maxLine) {
      onLine(s.name, std::string_view(s.pending).substr(0, maxLine));
      s.pending.erase(0, maxLine);
    }
    if (flush && !s.pending.empty()) {
      onLine(s.name, s.pending);
      s.pending.clear();
    }
  }

  void run() {
    Stream streams[2] = {{"stdout", out[0], {}}, {"stderr", err[0], {}}};
    char buf[8192];
    bool draining = false;  // woken: read what is there, then end
    for (;;) {
      // poll skips negative descriptors, which drops ended streams. The wake byte is never read,
      // so its pipe must leave the set once seen or every later poll would report it again.
      pollfd fds[3] = {{streams[0].fd, POLLIN, 0}, {streams[1].fd, POLLIN, 0}, {draining ? -1 : wake[0], POLLIN, 0}};
      if (streams[0].fd < 0 && streams[1].fd < 0) return;
      const int n = ::poll(fds, 3, draining ? 0 : -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (n == 0) break;  // drained
      if (fds[2].revents != 0) {
        draining = true;
        continue;
      }
      for (int i = 0; i < 2; ++i) {
        if (streams[i].fd < 0 || fds[i].revents == 0) continue;
        const ssize_t got = ::read(streams[i].fd, buf, sizeof buf);
        if (got > 0) {
          streams[i].pending.append(buf, static_cast<std::size_t>(got));
          deliver(streams[i], false);
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          deliver(streams[i], true);
          streams[i].fd = -1;  // closed by ~State
        }
      }
    }
    // Reached after draining or a failed poll; a stream that already ended has nothing pending, so
    // its last line isn't sent twice.
    for (auto& s : streams) deliver(s, true);
  }
};

Result<std::unique_ptr<OutputCapture>> OutputCapture::open(OnLine onLine, std::size_t maxLine) {
  auto s = std::make_unique<State>();
  s->onLine = std::move(onLine);
  // Zero would keep the cutting loop in deliver running forever, as it would erase nothing each
  // time.
  s->maxLine = maxLine > 0 ? maxLine : 1;
  for (int* p : {s->out, s->err, s->wake})
    if (::pipe2(p, O_CLOEXEC) != 0) return fail("pipe: {}", std::strerror(errno));
  return std::unique_ptr<OutputCapture>(new OutputCapture(std::move(s)));
}

OutputCapture::OutputCapture(std::unique_ptr<State> s) : s_(std::move(s)) {}

OutputCapture::~OutputCapture() {
  if (s_->reader.joinable()) {
    const char b = 1;
    while (::write(s_->wake[1], &b, 1) < 0 && errno == EINTR) {
    }
    // The thread uses State through a raw pointer, so it has to end before s_ is destroyed.
    s_->reader.join();
  }
}

int OutputCapture::childStdout() const { return s_->out[1]; }
int OutputCapture::childStderr() const { return s_->err[1]; }

Result<void> OutputCapture::start() {
  // Only the child holds the write ends now: its end is the streams' end.
  for (int* p : {s_->out, s_->err}) {
    if (p[1] >= 0) ::close(p[1]);
    // Keeps ~State from closing the number a second time, when it may belong to another
    // descriptor.
    p[1] = -1;
  }
  try {
    s_->reader = std::thread([s = s_.get()] { s->run(); });
  } catch (const std::system_error& e) {
    return fail("cannot start the output reader: {}", e.what());
  }
  return {};
}

}  // namespace vl::platform
