// Windows implementation (kept beside the POSIX one, not built here).
#include <windows.h>

#include <condition_variable>
#include <mutex>

#include "platform/platform.hpp"

namespace vl::platform {

namespace {

std::mutex mu;
std::condition_variable cv;
int pending = 0;
bool waited = false;  // once a signal was taken, later ones are swallowed

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      std::lock_guard lock(mu);
      if (!waited && pending == 0) pending = 1;
      cv.notify_all();
      return TRUE;  // handled: the process is not ended by the console
    }
    default:
      return FALSE;
  }
}

}  // namespace

void blockTerminationSignals() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

void waitForTerminationSignal() {
  std::unique_lock lock(mu);
  cv.wait(lock, [] { return pending > 0; });
  pending = 0;
  waited = true;
}

}  // namespace vl::platform
