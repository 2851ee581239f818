// Windows implementation (kept beside the POSIX one, not built here).
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/platform.hpp"

namespace vl::platform {

namespace {

std::mutex mu;
std::condition_variable cv;
int pending = 0;
bool waited = false;  // once a signal was taken, later ones are swallowed
bool stopped = false;

// Windows allows about 5 s after a close, log-off or shutdown event.
constexpr auto kStopAllowance = std::chrono::seconds(5);

}  // namespace

// Outside the unnamed namespace: the Windows suite calls it as the console
// would.
BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      std::unique_lock lock(mu);
      if (!waited && pending == 0) pending = 1;
      cv.notify_all();
      // After these Windows ends the process as soon as the handler
      // returns: hold it until Stop has finished.
      if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT)
        cv.wait_for(lock, kStopAllowance, [] { return stopped; });
      return TRUE;  // handled: the process is not ended by the console
    }
    default:
      return FALSE;
  }
}

void blockTerminationSignals() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

void waitForTerminationSignal() {
  std::unique_lock lock(mu);
  cv.wait(lock, [] { return pending > 0; });
  pending = 0;
  waited = true;
}

void terminationHandled() {
  std::lock_guard lock(mu);
  stopped = true;
  cv.notify_all();
}

}  // namespace vl::platform
