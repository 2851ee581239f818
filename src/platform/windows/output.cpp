#include "platform/output.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <string>
#include <system_error>
#include <thread>

namespace vl::platform {

namespace {

// Anonymous pipes cannot be read with a timeout or woken, so each stream is
// a named pipe read with overlapped I/O: one thread waits on both streams
// and on the wake-up event at once.
std::atomic<unsigned> pipeCounter{0};

}  // namespace

struct OutputCapture::State {
  struct Stream {
    const char* name;
    HANDLE pipe = INVALID_HANDLE_VALUE;  // our reading end, overlapped
    int writeFd = -1;                    // the child's end, until start()
    OVERLAPPED ov{};
    bool pending = false;
    bool open = false;
    char buf[8192];
    std::string text;
  };

  OnLine onLine;
  std::size_t maxLine = 0;
  Stream streams[2] = {{"stdout"}, {"stderr"}};
  HANDLE wake = nullptr;  // set: read what is there, then end
  std::thread reader;

  ~State() {
    for (auto& s : streams) {
      if (s.writeFd >= 0) _close(s.writeFd);
      if (s.pipe != INVALID_HANDLE_VALUE) CloseHandle(s.pipe);
      if (s.ov.hEvent != nullptr) CloseHandle(s.ov.hEvent);
    }
    if (wake != nullptr) CloseHandle(wake);
  }

  Result<void> makePipe(Stream& s) {
    const std::wstring name = L"\\\\.\\pipe\\velloran-output-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(pipeCounter.fetch_add(1));
    // Neither end is inheritable: the child gets an inheritable copy of
    // the writing end through its handle list, and nothing else.
    s.pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                              64 * 1024, 0, nullptr);
    if (s.pipe == INVALID_HANDLE_VALUE) return fail("pipe: error {}", GetLastError());
    HANDLE w = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (w == INVALID_HANDLE_VALUE) return fail("pipe: error {}", GetLastError());
    s.writeFd = _open_osfhandle(reinterpret_cast<intptr_t>(w), _O_WRONLY | _O_BINARY);
    if (s.writeFd < 0) {
      CloseHandle(w);
      return fail("pipe: no descriptor for its end");
    }
    s.ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (s.ov.hEvent == nullptr) return fail("pipe: error {}", GetLastError());
    s.open = true;
    return {};
  }

  // Splits what arrives into lines; a line longer than maxLine is cut.
  void deliver(Stream& s, bool flush) {
    std::size_t start = 0;
    for (;;) {
      const auto nl = s.text.find('\n', start);
      if (nl == std::string::npos) break;
      std::string_view line(s.text.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      onLine(s.name, line);
      start = nl + 1;
    }
    s.text.erase(0, start);
    while (s.text.size() >= maxLine) {
      onLine(s.name, std::string_view(s.text).substr(0, maxLine));
      s.text.erase(0, maxLine);
    }
    if (flush && !s.text.empty()) {
      onLine(s.name, s.text);
      s.text.clear();
    }
  }

  void end(Stream& s) {
    deliver(s, true);
    s.open = false;
    s.pending = false;
  }

  // Starts the next read; a stream whose writers are all gone ends.
  void issue(Stream& s) {
    if (ReadFile(s.pipe, s.buf, sizeof s.buf, nullptr, &s.ov) || GetLastError() == ERROR_IO_PENDING) {
      s.pending = true;  // a read done at once signals the event too
    } else {
      end(s);
    }
  }

  void complete(Stream& s, bool wait) {
    DWORD got = 0;
    const BOOL ok = GetOverlappedResult(s.pipe, &s.ov, &got, wait ? TRUE : FALSE);
    s.pending = false;
    if (got > 0) {
      s.text.append(s.buf, got);
      deliver(s, false);
    }
    if (!ok && GetLastError() != ERROR_MORE_DATA && GetLastError() != ERROR_OPERATION_ABORTED) end(s);
  }

  // Once woken, a stream is done when its writers are gone (its reads end
  // by themselves) or a writer still holds it with nothing in the pipe.
  bool idle(Stream& s) {
    DWORD avail = 0;
    return PeekNamedPipe(s.pipe, nullptr, 0, nullptr, &avail, nullptr) && avail == 0;
  }

  void run() {
    for (auto& s : streams) issue(s);
    bool draining = false;
    for (;;) {
      HANDLE handles[3];
      Stream* owners[3] = {};
      DWORD n = 0;
      for (auto& s : streams) {
        if (s.open && s.pending && !(draining && idle(s))) {
          owners[n] = &s;
          handles[n++] = s.ov.hEvent;
        }
      }
      if (n == 0) break;
      if (!draining) handles[n] = wake;
      const DWORD r = WaitForMultipleObjects(draining ? n : n + 1, handles, FALSE, INFINITE);
      if (r >= WAIT_OBJECT_0 + n + (draining ? 0 : 1)) break;  // a failed wait
      if (r == WAIT_OBJECT_0 + n) {
        draining = true;
        continue;
      }
      Stream& s = *owners[r - WAIT_OBJECT_0];
      complete(s, false);
      if (s.open) issue(s);
    }
    for (auto& s : streams) {
      if (s.pending) {
        CancelIoEx(s.pipe, &s.ov);
        complete(s, true);
      }
      deliver(s, true);
    }
  }
};

Result<std::unique_ptr<OutputCapture>> OutputCapture::open(OnLine onLine, std::size_t maxLine) {
  auto s = std::make_unique<State>();
  s->onLine = std::move(onLine);
  s->maxLine = maxLine > 0 ? maxLine : 1;
  for (auto& stream : s->streams)
    if (auto made = s->makePipe(stream); !made) return fail(made.error());
  s->wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (s->wake == nullptr) return fail("event: error {}", GetLastError());
  return std::unique_ptr<OutputCapture>(new OutputCapture(std::move(s)));
}

OutputCapture::OutputCapture(std::unique_ptr<State> s) : s_(std::move(s)) {}

OutputCapture::~OutputCapture() {
  if (s_->reader.joinable()) {
    SetEvent(s_->wake);
    s_->reader.join();
  }
}

int OutputCapture::childStdout() const { return s_->streams[0].writeFd; }
int OutputCapture::childStderr() const { return s_->streams[1].writeFd; }

Result<void> OutputCapture::start() {
  // Only the child holds the writing ends now: its end is the streams' end.
  for (auto& stream : s_->streams) {
    if (stream.writeFd >= 0) _close(stream.writeFd);
    stream.writeFd = -1;
  }
  try {
    s_->reader = std::thread([s = s_.get()] { s->run(); });
  } catch (const std::system_error& e) {
    return fail("cannot start the output reader: {}", e.what());
  }
  return {};
}

}  // namespace vl::platform
