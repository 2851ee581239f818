#pragma once

// Shared by the POSIX process helpers: children start with the signal
// state a fresh program expects, not the launcher's blocked set, and with
// no descriptor but the standard three.

#include <signal.h>
#include <spawn.h>

namespace vl::platform::posix {

// Fills `attr` so the child gets an empty signal mask and default
// dispositions for the signals the launcher blocks or ignores.
inline int initSpawnAttr(posix_spawnattr_t& attr) {
  int rc = posix_spawnattr_init(&attr);
  if (rc != 0) return rc;
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  return posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// Added after every other action: the child keeps only the standard
// streams, whatever else is open in the launcher (a descriptor a library
// opened without close-on-exec, or one opened while another thread spawns).
inline int closeAllAbove2(posix_spawn_file_actions_t& actions) {
  return posix_spawn_file_actions_addclosefrom_np(&actions, 3);
}

}  // namespace vl::platform::posix
