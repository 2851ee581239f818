/*
 * Checks how a Monitor classifies interfaces, picks a local address, prints its state and reports
 * changes. The pure functions are fed tables of cases; the monitor runs against a local HTTP
 * server for its probe, a FakeNet for interfaces and addresses, and a CallRecord for its
 * callbacks. Some tests call checkNetwork directly and read the result from GetState as soon as it
 * returns; others run the loop between Start and Stop and wait on request counts or state.
 * Callbacks can outlast the check that caused them, so tests that compare the whole record destroy
 * the monitor first.
 */
#include "network/monitor.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "network/net_fixture.hpp"
#include "support/support.hpp"
#include "support/test_http_server.hpp"

namespace vl::network {
namespace {

using namespace std::chrono_literals;
using test::CallRecord;
using test::DeviceKind;
using test::eventually;
using test::FakeNet;
using test::iface;
using test::v4;
using test::v6;

// A fixed clock for the state's time: 2026-12-15 08:02:00.5 at +01:00.
json::Time fixedTime() {
  using namespace std::chrono;
  return json::Time::fromUtc(sys_days{2026y / 12 / 15} + 7h + 2min + 500ms, 3600);
}

// Interfaces are walked in list order and the first one recognised decides. The veth12ab row
// depends on this: the Wi-Fi rule comes before the Ethernet rule for a single name, yet an earlier
// Ethernet match beats a later Wi-Fi one. Interfaces that are down or loopback are skipped even if
// their name or hardware would match, and a list with no match gives unknown.
TEST(NetworkType, NameRulesAndOsKinds) {
  struct Case {
    std::vector<platform::NetInterface> ifs;
    const char* want;
  };
  const Case cases[] = {
      {{iface("Ethernet 2")}, kEthernet},
      {{iface("vEthernet (Default Switch)")}, kEthernet},
      {{iface("eth0")}, kEthernet},
      {{iface("Local Area Connection* 2")}, kUnknown},  // no rule's text, whatever it means
      {{iface("Mobile Broadband")}, kCellular},
      {{iface("WWAN0")}, kCellular},
      {{iface("Wi-Fi")}, kWifi},
      {{iface("WLAN")}, kWifi},  // Wi-Fi rule before the "LAN" of Ethernet
      {{iface("Wireless Network Connection")}, kWifi},
      {{iface("wlan0")}, kUnknown},  // the rules are case-sensitive
      {{iface("Bluetooth Network Connection"), iface("Wi-Fi")}, kWifi},
      {{iface("Wi-Fi", false), iface("Mobile")}, kCellular},  // down: ignored
      {{iface("eth0", true, true), iface("Cellular")}, kCellular},  // loopback: ignored
      {{iface("lo", true, true)}, kUnknown},
      {{}, kUnknown},
      // What the OS knows about the device comes before the name.
      {{iface("wlp2s0", true, false, DeviceKind::Wireless)}, kWifi},
      {{iface("wwan0", true, false, DeviceKind::Wwan)}, kCellular},
      {{iface("Ethernet", true, false, DeviceKind::Wwan)}, kCellular},
      {{iface("Adapter", true, false, DeviceKind::Ethernet)}, kEthernet},
      // A physical Ethernet card only when its name says nothing.
      {{iface("enp3s0", true, false, DeviceKind::Other, true)}, kEthernet},
      {{iface("Mobile", true, false, DeviceKind::Other, true)}, kCellular},
      {{iface("docker0"), iface("tun0"), iface("Wi-Fi")}, kWifi},
      {{iface("veth12ab"), iface("Wi-Fi")}, kEthernet},  // the name holds "eth"
      {{iface("enp3s0", false, false, DeviceKind::Other, true), iface("WWAN")}, kCellular},
  };
  for (const auto& c : cases) {
    std::string names;
    for (const auto& i : c.ifs) names += "[" + i.name + "]";
    SCOPED_TRACE(names);
    EXPECT_EQ(detectNetworkType(c.ifs), c.want);
  }
}

// The name rules rest on this test, so its edges matter: an empty needle is found in any text, and
// a needle longer than the text is not found.
TEST(NetworkType, ContainsIsAPlainCaseSensitiveSubstringTest) {
  EXPECT_TRUE(contains("eth", "eth"));
  EXPECT_TRUE(contains("veth0", "eth"));
  EXPECT_TRUE(contains("abeth", "eth"));
  EXPECT_FALSE(contains("et", "eth"));
  EXPECT_FALSE(contains("ETH0", "eth"));
  EXPECT_TRUE(contains("anything", ""));
  EXPECT_FALSE(contains("", "x"));
}

TEST(LocalIP, FirstNonLoopbackIPv4InOrder) {
  struct Case {
    std::vector<platform::InterfaceAddress> addrs;
    const char* want;
  };
  auto mapped = [](std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d});
  };
  const Case cases[] = {
      {{}, ""},
      {{v4(127, 0, 0, 1)}, ""},
      {{v4(127, 0, 0, 1), v4(192, 168, 1, 20), v4(10, 0, 0, 5)}, "192.168.1.20"},
      {{v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}), v6({0x20, 0x01, 0x0d, 0xb8})},
       ""},
      {{v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), mapped(10, 1, 2, 3)}, "10.1.2.3"},
      {{mapped(127, 0, 0, 1), v4(172, 16, 0, 9)}, "172.16.0.9"},
      // An IPv4-compatible (not mapped) address is IPv6 only.
      {{v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 1, 2, 3})}, ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(getLocalIP(cases[i].addrs), cases[i].want);
  }
}

TEST(StateText, RecordFormWithDefaultTimeForm) {
  NetworkState zero;
  EXPECT_EQ(formatState(zero),
            "{Type:unknown Connected:false IP: LastChanged:0001-01-01 00:00:00 +0000 UTC}");
  // The half second prints as .5 without trailing zeros, and whole seconds print no fraction at
  // all. Only offset zero is followed by a zone name.
  NetworkState s{kWifi, true, "192.168.1.20", fixedTime()};
  EXPECT_EQ(formatState(s),
            "{Type:wifi Connected:true IP:192.168.1.20 LastChanged:2026-12-15 08:02:00.5 +0100}");
  using namespace std::chrono;
  EXPECT_EQ(formatTimeDefault(json::Time::fromUtc(sys_days{2026y / 1 / 2} + 3h, 0)),
            "2026-01-02 03:00:00 +0000 UTC");
  // The offset is -5 * 3600 - 1800 = -19800 seconds, or -05:30, so 03:00 UTC falls on the previous
  // day at 21:30. The minutes of a negative offset must print without a sign of their own.
  EXPECT_EQ(formatTimeDefault(json::Time::fromUtc(sys_days{2026y / 1 / 2} + 3h, -5 * 3600 - 1800)),
            "2026-01-01 21:30:00 -0530");
}

class MonitorTest : public ::testing::Test {
 protected:
  MonitorTest() { probe.addBody("/probe", "ok"); }

  // Returns a monitor that is not started, with the record already attached so that even the first
  // change is caught. The default interval is long enough that no second tick falls within a test.
  std::unique_ptr<Monitor> make(Clock::duration interval = 10min) {
    auto o = net.options(probe.url("/probe"));
    o.checkInterval = interval;
    // With the clock fixed, LastChanged and the printed state can be compared as exact text.
    o.now = fixedTime;
    auto m = NewMonitor(o);
    record.attach(*m);
    return m;
  }

  // Replaces the whole behaviour of /probe, so a redirect or hang set earlier is gone too. With
  // nullopt the server answers with the registered body and status 200.
  void setStatus(std::optional<int> status) {
    test::Behavior b;
    b.status = status;
    probe.setBehavior("/probe", b);
  }

  // The monitor's options and callbacks point into net and record, so these members must outlive
  // it. Tests hold the monitor as a local, which is destroyed before the fixture.
  test::TestHttpServer probe;
  FakeNet net;
  CallRecord record;
};

// A new monitor counts as unknown, down and without address, so finding a working network on the
// first check is itself a change and a reconnect.
TEST_F(MonitorTest, OnlineAtStartReportsOneChangeAndOneReconnect) {
  net.set({iface("lo", true, true), iface("Wi-Fi")}, {v4(127, 0, 0, 1), v4(192, 168, 1, 20)});
  auto m = make(20ms);
  EXPECT_EQ(m->GetState().LastChanged, json::Time{});  // the zero time before the first check

  testing::internal::CaptureStdout();
  m->Start();
  ASSERT_TRUE(record.waitFor(2));
  // Later checks see the same network and report nothing more.
  ASSERT_TRUE(eventually([&] { return probe.requestCount("/probe") >= 4; }));
  // The loop has to be stopped before the captured text is fetched, or a later check could still
  // print while it is read.
  m->Stop();
  std::string out = testing::internal::GetCapturedStdout();
  m.reset();  // waits for callbacks still running

  EXPECT_EQ(record.sorted(),
            (std::vector<std::string>{"change unknown/down/ -> wifi/up/192.168.1.20", "reconnect"}));
  EXPECT_EQ(out,
            "[Network] State changed: {Type:unknown Connected:false IP: LastChanged:0001-01-01 "
            "00:00:00 +0000 UTC} -> {Type:wifi Connected:true IP:192.168.1.20 "
            "LastChanged:2026-12-15 08:02:00.5 +0100}\n");
  EXPECT_EQ(probe.requests("/probe")[0].method, "HEAD");
}

// Status 503, an unrecognised name and a loopback address add up to unknown/down/empty, which
// equals the initial state. Checks do run, but there is no difference to report.
TEST_F(MonitorTest, NoNetworkAtStartPrintsAndCallsNothing) {
  setStatus(503);
  net.set({iface("lo", true, true), iface("wlan0")}, {v4(127, 0, 0, 1)});
  auto m = make(20ms);
  testing::internal::CaptureStdout();
  m->Start();
  // Silence proves something only once several checks have taken place, hence the wait for three
  // probes.
  ASSERT_TRUE(eventually([&] { return probe.requestCount("/probe") >= 3; }));
  m->Stop();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  m.reset();
  EXPECT_TRUE(record.calls().empty());
}

// Each case gets a new monitor, which starts as not connected, so a true result must come from the
// check just made. Other 2xx codes such as 204 do not count, while a redirect is followed and
// judged by its final status.
TEST_F(MonitorTest, OnlyStatus200IsConnected) {
  net.set({iface("eth0")}, {v4(10, 0, 0, 2)});
  test::Behavior redirected;
  redirected.redirectTo = "/final";
  probe.addBody("/final", "ok");
  const std::pair<std::optional<int>, bool> statuses[] = {
      {std::nullopt, true}, {204, false}, {404, false}, {500, false}};
  for (auto [status, want] : statuses) {
    SCOPED_TRACE(status.value_or(200));
    setStatus(status);
    auto m = make();
    m->checkNetwork();
    EXPECT_EQ(m->GetState().Connected, want);
  }
  {
    SCOPED_TRACE("redirect to a 200");
    probe.setBehavior("/probe", redirected);
    auto m = make();
    m->checkNetwork();
    EXPECT_TRUE(m->GetState().Connected);
  }
  {
    SCOPED_TRACE("nothing listening");
    // A refused connection affects only Connected; the address is read separately and still
    // recorded.
    auto o = net.options("http://127.0.0.1:" + std::to_string(test::freePort()) + "/probe");
    Monitor m(o);
    m.checkNetwork();
    EXPECT_FALSE(m.GetState().Connected);
    EXPECT_EQ(m.GetState().IP, "10.0.0.2");
  }
}

TEST_F(MonitorTest, ProbeTimeLimitGivesNotConnected) {
  test::Behavior hang;
  hang.hangBeforeHeaders = true;
  probe.setBehavior("/probe", hang);
  net.set({iface("eth0")}, {v4(10, 0, 0, 2)});
  auto o = net.options(probe.url("/probe"));
  // Replaces the 10 s limit set by FakeNet, so that the hanging server is given up on quickly.
  o.probeTimeout = 200ms;
  Monitor m(o);
  auto [connected, ip] = m.testConnectivity();
  EXPECT_FALSE(connected);
  EXPECT_EQ(ip, "10.0.0.2");
  // Lets the held response go before the fixture's server is torn down.
  hang.release.fire();
}

// Every difference in type, connectivity or address gives one change call, and only a flip of
// Connected adds a disconnect or reconnect. The seven steps give six changes, since the third
// repeats the second, plus one disconnect and two reconnects: nine lines in all.
TEST_F(MonitorTest, EachKindOfChangeCallsTheRightCallbacks) {
  auto m = make();
  auto step = [&](std::vector<platform::NetInterface> ifs, std::vector<platform::InterfaceAddress> a,
                  std::optional<int> status) {
    net.set(std::move(ifs), std::move(a));
    setStatus(status);
    m->checkNetwork();
  };
  step({iface("Wi-Fi")}, {v4(192, 168, 1, 20)}, std::nullopt);   // online
  step({iface("Wi-Fi")}, {v4(192, 168, 1, 21)}, std::nullopt);   // address only
  step({iface("Wi-Fi")}, {v4(192, 168, 1, 21)}, std::nullopt);   // nothing
  // The address and connectivity stay the same here, so only the type differs: Wi-Fi is down and
  // the next interface decides.
  step({iface("Wi-Fi", false), iface("Cellular")}, {v4(192, 168, 1, 21)}, std::nullopt);
  step({iface("Cellular")}, {v4(192, 168, 1, 21)}, 500);          // connectivity lost
  step({iface("Cellular")}, {v4(192, 168, 1, 21)}, std::nullopt);  // and back
  step({iface("Cellular")}, {}, std::nullopt);                     // address gone
  EXPECT_EQ(m->GetState().IP, "");
  EXPECT_EQ(m->GetState().Type, kCellular);
  // Destroying the monitor waits for its callbacks, so the record is complete when compared.
  m.reset();
  EXPECT_EQ(record.sorted(), (std::vector<std::string>{
                                 "change cellular/down/192.168.1.21 -> cellular/up/192.168.1.21",
                                 "change cellular/up/192.168.1.21 -> cellular/down/192.168.1.21",
                                 "change cellular/up/192.168.1.21 -> cellular/up/",
                                 "change unknown/down/ -> wifi/up/192.168.1.20",
                                 "change wifi/up/192.168.1.20 -> wifi/up/192.168.1.21",
                                 "change wifi/up/192.168.1.21 -> cellular/up/192.168.1.21",
                                 "disconnect",
                                 "reconnect",
                                 "reconnect",
                             }));
}

// The probe does not depend on the interface lists, so a failure to read them leaves Connected
// true. Type and IP fall back to their empty-handed values instead of stopping the check.
TEST_F(MonitorTest, FailedEnumerationGivesUnknownAndNoAddress) {
  net.set({iface("Wi-Fi")}, {v4(192, 168, 1, 20)});
  net.failEnumeration(true);
  auto m = make();
  m->checkNetwork();
  auto s = m->GetState();
  EXPECT_TRUE(s.Connected);
  EXPECT_EQ(s.Type, kUnknown);
  EXPECT_EQ(s.IP, "");
  EXPECT_EQ(s.LastChanged, fixedTime());
}

TEST_F(MonitorTest, StopDuringAProbeReturnsOnceThatCheckHasFinished) {
  test::Behavior hang;
  hang.hangBeforeHeaders = true;
  probe.setBehavior("/probe", hang);
  net.set({iface("eth0")}, {v4(10, 0, 0, 2)});
  auto o = net.options(probe.url("/probe"));
  o.probeTimeout = 300ms;
  Monitor m(o);
  m.Start();
  ASSERT_TRUE(eventually([&] { return probe.requestCount("/probe") >= 1; }));
  // Stop blocks until the hanging probe reaches its 300 ms limit, which is why the state can be
  // read right after it without waiting.
  m.Stop();
  // The check that was probing ran to its end and recorded what it saw.
  EXPECT_EQ(m.GetState().IP, "10.0.0.2");
  EXPECT_EQ(m.GetState().Type, kEthernet);
  // No further check may start once Stop has been called, so the count stays at the one probe.
  EXPECT_EQ(probe.requestCount("/probe"), 1);
  hang.release.fire();
}

TEST_F(MonitorTest, ChangeNoticeBringsACheckBeforeTheNextTick) {
  net.set({iface("eth0")}, {v4(10, 0, 0, 2)});
  auto o = net.options(probe.url("/probe"));
  // With an hour between ticks, a second check within the test can come only from a notice.
  o.checkInterval = 1h;
  o.changeDebounce = 10ms;
  // Guards notice, which the monitor hands over through watchChanges while the test may be reading
  // it. Both are declared before the monitor because the lambda refers to them.
  std::mutex mu;
  std::function<void()> notice;
  o.watchChanges = [&](std::function<void()> fn)
      -> Result<std::unique_ptr<platform::NetChangeWatch>> {
    std::lock_guard lock(mu);
    notice = std::move(fn);
    return std::make_unique<platform::NetChangeWatch>();
  };
  Monitor m(o);
  m.Start();
  // The first check must be over before the network changes, or it could pick up the new address
  // itself and the notices would prove nothing.
  ASSERT_TRUE(eventually([&] { return m.GetState().IP == "10.0.0.2"; }));

  net.set({iface("eth0")}, {v4(10, 0, 0, 3)});
  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(notice);
    for (int i = 0; i < 3; ++i) notice();  // a burst of notices
  }
  EXPECT_TRUE(eventually([&] { return m.GetState().IP == "10.0.0.3"; }));
  // Without further notices the loop waits for its (hour-long) tick. A slow
  // machine may split the burst in two checks, so let it settle first.
  std::this_thread::sleep_for(300ms);
  // At most three probes are expected: the one at start and up to two for the burst.
  int seen = probe.requestCount("/probe");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(probe.requestCount("/probe"), seen);
  EXPECT_LE(seen, 3);
  m.Stop();
}

// Stop is final even when nothing was running: the Start after it makes no probe, and a second
// Stop returns normally.
TEST_F(MonitorTest, StopBeforeStartAndTwiceIsHarmless) {
  auto m = make();
  m->Stop();
  m->Start();  // after Stop: nothing starts
  m->Stop();
  EXPECT_EQ(probe.requestCount("/probe"), 0);
}

}  // namespace
}  // namespace vl::network
