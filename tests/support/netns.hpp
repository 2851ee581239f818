#pragma once

// A network namespace made by a test, with its own interfaces, so that
// links and addresses can really change. Removed with the object. Where
// the machine does not allow one (no root, no iproute2), `skipReason` says
// why and the test skips.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace vl::test {

class NetNamespace {
 public:
  NetNamespace() {
    static std::atomic<int> seq{0};
    name_ = "vltest-" + std::to_string(::getpid()) + "-" + std::to_string(seq++);
    if (std::system("command -v ip >/dev/null 2>&1") != 0) {
      skip_ = "no 'ip' command (iproute2; scripts/setup.sh installs it)";
      return;
    }
    if (std::system(("ip netns add " + name_ + " 2>/dev/null").c_str()) != 0) {
      skip_ = "'ip netns add' is not permitted here (needs root or CAP_SYS_ADMIN)";
      return;
    }
    made_ = true;
    run("ip link set lo up");
  }
  ~NetNamespace() {
    if (made_) (void)std::system(("ip netns del " + name_ + " 2>/dev/null").c_str());
  }
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  // Empty when the namespace exists.
  const std::string& skipReason() const { return skip_; }
  const std::string& name() const { return name_; }

  // Runs a command line (with "sh -c") inside the namespace; true on success.
  bool run(const std::string& cmd) const {
    std::string line = "ip netns exec " + name_ + " sh -c '" + cmd + "'";
    bool ok = std::system(line.c_str()) == 0;
    if (!ok) ADD_FAILURE() << "failed: " << cmd;
    return ok;
  }

  // Runs `fn` on a thread that has entered the namespace; threads it starts
  // (and sockets it opens) live there too.
  void enter(const std::function<void()>& fn) const {
    std::thread t([&] {
      int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "cannot enter namespace " << name_;
        if (fd >= 0) ::close(fd);
        return;
      }
      ::close(fd);
      fn();
    });
    t.join();
  }

 private:
  std::string name_;
  std::string skip_;
  bool made_ = false;
};

}  // namespace vl::test
