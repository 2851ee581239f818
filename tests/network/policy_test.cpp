/*
 * Checks the ready-made change callback that pauses downloads on a network switch. It is called
 * directly with an old and a new state, and counters record the pauses and resumes it asks for. A
 * move from Wi-Fi or Ethernet to cellular pauses for good, while a changed address pauses and, if
 * the new state is connected, resumes after a delay.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "network/monitor.hpp"
#include "support/support.hpp"

namespace vl::network {
namespace {

using namespace std::chrono_literals;
using test::eventually;

NetworkState st(const char* type, bool connected, const char* ip) {
  return NetworkState{type, connected, ip, {}};
}

// Atomic because a resume is counted after the callback has returned, while the test thread polls.
struct Counts {
  std::atomic<int> pauses{0};
  std::atomic<int> resumes{0};
};

ChangeCallback policy(Counts& c, PolicyOptions o) {
  return PauseOnNetworkSwitch([&c] { ++c.pauses; }, [&c] { ++c.resumes; }, o);
}

TEST(NetworkSwitchPolicy, PausesAndResumesAsTheChangeDemands) {
  struct Case {
    const char* name;
    NetworkState from, to;
    int pauses, resumes;
    // Compared only for rows without a resume; the others expect the pause line followed by the
    // resume line.
    const char* out;
  };
  // The rows keep pointers into these strings, so they must outlive the table.
  const std::string cellular = "[Network] Switching to cellular, pausing downloads...\n";
  const std::string ipPause = "[Network] IP changed, pausing downloads temporarily...\n";
  const std::string resume = "[Network] Auto-resuming downloads...\n";
  const Case cases[] = {
      {"wifi to cellular", st(kWifi, true, "10.0.0.2"), st(kCellular, true, "10.0.0.2"), 1, 0,
       cellular.c_str()},
      {"ethernet to cellular, new address too", st(kEthernet, true, "10.0.0.2"),
       st(kCellular, true, "100.64.0.9"), 1, 0, cellular.c_str()},
      {"unknown to cellular", st(kUnknown, true, "10.0.0.2"), st(kCellular, true, "10.0.0.2"), 0,
       0, ""},
      {"cellular to wifi", st(kCellular, true, "10.0.0.2"), st(kWifi, true, "10.0.0.2"), 0, 0, ""},
      {"address change while connected", st(kWifi, true, "10.0.0.2"), st(kWifi, true, "10.0.0.3"),
       1, 1, ""},
      {"address change, new state offline", st(kWifi, true, "10.0.0.2"),
       st(kWifi, false, "10.0.0.3"), 1, 0, ipPause.c_str()},
      {"address appears", st(kWifi, true, ""), st(kWifi, true, "10.0.0.3"), 0, 0, ""},
      {"address disappears", st(kWifi, true, "10.0.0.2"), st(kWifi, true, ""), 0, 0, ""},
      {"connectivity only", st(kWifi, true, "10.0.0.2"), st(kWifi, false, "10.0.0.2"), 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Counts n;
    testing::internal::CaptureStdout();
    // The callback is a temporary, gone before the 20 ms are over, so a pending resume must not
    // depend on it.
    policy(n, {.autoResumeDelay = 20ms, .ctx = {}})(c.from, c.to);
    EXPECT_EQ(n.pauses, c.pauses);
    if (c.resumes > 0) {
      // The output is fetched as soon as the count rises, so the resume line has to be printed
      // before the resume function is called.
      EXPECT_TRUE(eventually([&] { return n.resumes == c.resumes; }));
      EXPECT_EQ(testing::internal::GetCapturedStdout(), ipPause + resume);
    } else {
      std::this_thread::sleep_for(200ms);  // ten times the delay: no resume came
      EXPECT_EQ(n.resumes, 0);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    }
  }
}

// The second change neither cancels nor extends the first one's timer, so two pauses are matched
// by two resumes.
TEST(NetworkSwitchPolicy, TwoQuickAddressChangesResumeEachOnTheirOwn) {
  Counts n;
  auto cb = policy(n, {.autoResumeDelay = 50ms, .ctx = {}});
  cb(st(kWifi, true, "10.0.0.2"), st(kWifi, true, "10.0.0.3"));
  cb(st(kWifi, true, "10.0.0.3"), st(kWifi, true, "10.0.0.4"));
  EXPECT_EQ(n.pauses, 2);
  EXPECT_TRUE(eventually([&] { return n.resumes == 2; }));
}

TEST(NetworkSwitchPolicy, EndedContextDropsAPendingResume) {
  Counts n;
  auto [ctx, cancel] = withCancel(Context::background());
  auto cb = policy(n, {.autoResumeDelay = 10min, .ctx = ctx});
  cb(st(kWifi, true, "10.0.0.2"), st(kWifi, true, "10.0.0.3"));
  EXPECT_EQ(n.pauses, 1);
  cancel();
  // The delay is ten minutes, so this wait is there to catch a resume set off by the cancel
  // itself.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(n.resumes, 0);
}

}  // namespace
}  // namespace vl::network
