#include <csignal>

#include <pthread.h>
#include <signal.h>

#include "platform/platform.hpp"

namespace vl::platform {

namespace {
sigset_t terminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A closed terminal: the services must be stopped as on any other end.
  sigaddset(&set, SIGHUP);
  return set;
}
}  // namespace

void blockTerminationSignals() {
  // Threads inherit the mask, so only the sigwait below ever sees these.
  sigset_t set = terminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A peer closing a socket must surface as a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
}

void waitForTerminationSignal() {
  sigset_t set = terminationSet();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
}

}  // namespace vl::platform
