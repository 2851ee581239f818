// The network API and the network policy on a real server: the monitor's
// probe on a local test server, downloads from it, and, inside a network
// namespace made by the test, real changes of links and addresses.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/api_fixture.hpp"
#include "server/ws_test_client.hpp"
#include "support/netns.hpp"

namespace vl::server {
namespace {

using namespace std::chrono_literals;
using test::ApiFixture;
using test::Behavior;
using test::eventually;
using test::patternBody;
using test::WsTestClient;

constexpr const char* kDisconnected = R"({"status":"disconnected","type":"network_status"})";
constexpr const char* kReconnected = R"({"status":"reconnected","type":"network_status"})";

// A Wi-Fi link with one address, in place of the machine's.
void fakeWifi(Options& o) {
  o.monitor.listInterfaces = []() -> Result<std::vector<platform::NetInterface>> {
    return std::vector<platform::NetInterface>{{"Wi-Fi", true, false, {}, false}};
  };
  o.monitor.listAddresses = []() -> Result<std::vector<platform::InterfaceAddress>> {
    platform::InterfaceAddress a;
    a.bytes = {192, 168, 1, 20};
    return std::vector<platform::InterfaceAddress>{a};
  };
  o.monitor.watchChanges = nullptr;
}

nlohmann::json getJson(ApiFixture& f, const std::string& target) {
  auto r = f.get(target);
  if (!r || r->status != 200) return nullptr;
  return nlohmann::json::parse(r->body, nullptr, false);
}

bool has(const std::vector<std::string>& messages, const std::string& msg) {
  for (const auto& m : messages)
    if (m == msg) return true;
  return false;
}

// A download that keeps going for a minute unless paused or stopped.
void slowResource(ApiFixture& f) {
  const std::string body = patternBody(6 << 20);
  f.files.addBody("/slow.bin", body, Behavior{.bytesPerSecond = 100 * 1024, .blockSize = 8 * 1024});
  f.manifest({{.key = "slow", .urls = {f.files.url("/slow.bin")}, .body = body}});
}

TEST(NetworkStatusApi, ZeroStateBeforeTheFirstCheckThenWhatItSaw) {
  ApiFixture f;
  Behavior hang{.hangBeforeHeaders = true};
  f.files.addBody("/probe", "ok", hang);
  f.cfg.ProbeURL = f.files.url("/probe");
  auto o = test::fastOptions();
  fakeWifi(o);
  o.monitor.probeTimeout = 60s;  // the first check lasts until the test lets it end
  // A proxy in the settings (the probe on loopback never takes it).
  o.systemProxy = std::make_shared<platform::SystemProxy>(platform::SystemProxyOptions{
      .settings = platform::ProxySettings{.proxy = "proxy.corp.example:8080"}});
  ASSERT_TRUE(f.start(o));
  ASSERT_TRUE(eventually([&] { return f.files.requestCount("/probe") == 1; }));

  for (const char* method : {"GET", "DELETE"}) {
    SCOPED_TRACE(method);
    auto r = test::httpRequest(f.port, method, "/api/network/status");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    EXPECT_EQ(r->body,
              "{\"connected\":false,\"ip\":\"\",\"last_changed\":\"0001-01-01T00:00:00Z\","
              "\"proxy\":\"system settings\",\"type\":\"unknown\"}\n");
  }
  auto t = f.get("/api/network/throttle");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->body, "{\"level\":\"none\",\"rate\":0,\"smart_throttle\":false,\"speed_limit\":0}\n");

  hang.release.fire();
  ASSERT_TRUE(eventually([&] { return getJson(f, "/api/network/status")["connected"] == true; }));
  auto st = getJson(f, "/api/network/status");
  EXPECT_EQ(st["ip"], "192.168.1.20");
  EXPECT_EQ(st["type"], "wifi");
  auto when = json::parseRFC3339(st["last_changed"].get<std::string>());
  ASSERT_TRUE(when.has_value());
  EXPECT_FALSE(when->zero);
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - when->utc), 5min);
  EXPECT_EQ(st.size(), 5u);
}

TEST(NetworkPolicy, LostProbePausesDownloadsAndItsReturnResumesThem) {
  ApiFixture f;
  f.files.addBody("/probe", "ok");
  f.cfg.ProbeURL = f.files.url("/probe");
  slowResource(f);
  auto o = test::fastOptions();
  fakeWifi(o);
  o.monitor.checkInterval = 50ms;
  ASSERT_TRUE(f.start(o));
  ASSERT_TRUE(eventually([&] { return getJson(f, "/api/network/status")["connected"] == true; }));
  auto ws = WsTestClient::connect(f.port);
  ASSERT_TRUE(ws) << ws.error().message();
  test::LogCapture log;

  ASSERT_EQ(f.post("/api/download/start", R"({"resource_ids":["slow"]})")->status, 200);
  ASSERT_TRUE(eventually([&] { return f.statusOf("slow") == "downloading"; }));

  f.files.setBehavior("/probe", Behavior{.status = 503});
  EXPECT_TRUE((*ws)->waitFor([](const auto& ms) { return has(ms, kDisconnected); }));
  EXPECT_TRUE(eventually([&] { return f.statusOf("slow") == "paused"; }));
  EXPECT_TRUE(log.contains("[Network] Disconnected, downloads paused"));
  EXPECT_EQ(getJson(f, "/api/network/status")["connected"], false);

  f.files.setBehavior("/probe", Behavior{});
  EXPECT_TRUE((*ws)->waitFor([](const auto& ms) { return has(ms, kReconnected); }));
  EXPECT_TRUE(eventually([&] { return f.statusOf("slow") == "downloading"; }));
  EXPECT_TRUE(log.contains("[Network] Reconnected, resuming downloads"));
  EXPECT_TRUE(log.contains("[Download] slow resumed"));
}

// A file over several connections: the network's pause holds every one of
// them, and the file still completes whole after the return.
TEST(NetworkPolicy, LostProbePausesEveryConnectionOfASegmentedFile) {
  ApiFixture f;
  f.files.addBody("/probe", "ok");
  f.cfg.ProbeURL = f.files.url("/probe");
  f.cfg.SegmentedMinSize = 1 << 20;
  f.cfg.ConnectionsPerFile = 4;
  const std::string body = patternBody(8 << 20);
  f.files.addBody("/big.bin", body, Behavior{.bytesPerSecond = 256 * 1024, .blockSize = 16 * 1024});
  f.manifest({{.key = "big", .urls = {f.files.url("/big.bin")}, .body = body}});
  auto o = test::fastOptions();
  fakeWifi(o);
  o.monitor.checkInterval = 50ms;
  ASSERT_TRUE(f.start(o));
  ASSERT_TRUE(eventually([&] { return getJson(f, "/api/network/status")["connected"] == true; }));
  test::LogCapture log;

  ASSERT_EQ(f.post("/api/download/start", R"({"resource_ids":["big"]})")->status, 200);
  ASSERT_TRUE(eventually([&] { return log.contains("[Download] big downloading over 4 connections"); }));

  f.files.setBehavior("/probe", Behavior{.status = 503});
  EXPECT_TRUE(eventually([&] { return f.statusOf("big") == "paused"; }));
  // The connections record "paused" while the monitor is still on its way
  // to its own line.
  EXPECT_TRUE(eventually([&] { return log.contains("[Network] Disconnected, downloads paused"); }));

  f.files.setBehavior("/probe", Behavior{});
  EXPECT_TRUE(eventually([&] { return log.contains("[Download] big resumed"); }));
  EXPECT_TRUE(eventually([&] { return f.statusOf("big") == "completed"; }, 60s));
  EXPECT_TRUE(test::readFile(f.fileOf("big")) == body);
}

TEST(NetworkPolicy, SmartThrottlingLimitsDownloadsWhileOtherTrafficIsHeavy) {
  ApiFixture f;
  f.cfg.SmartThrottle = true;
  auto o = test::fastOptions();
  fakeWifi(o);
  o.throttler.sampleInterval = 20ms;
  // Another program moving 64 MiB between any two samples: above 5 MiB/s
  // however slowly the loop runs.
  auto machine = std::make_shared<std::atomic<std::uint64_t>>(0);
  o.traffic.readCounters = [machine]() -> Result<std::vector<platform::InterfaceCounters>> {
    return std::vector<platform::InterfaceCounters>{{"eth0", *machine += 64u << 20, 0}};
  };
  test::LogCapture log;
  ASSERT_TRUE(f.start(o));
  EXPECT_TRUE(eventually(
      [&] { return log.contains("[Server] Throttle level: heavy, speed limit: 2097152 bytes/s"); }));
  EXPECT_TRUE(log.contains("[DownloadManager] Dynamic speed limit set to: 2097152 bytes/s"));
  auto t = getJson(f, "/api/network/throttle");
  EXPECT_EQ(t["level"], "heavy");
  EXPECT_EQ(t["smart_throttle"], true);
  EXPECT_EQ(t["speed_limit"], 2097152);
  EXPECT_GT(t["rate"].get<std::int64_t>(), 5242880);
}

// ---- In a network namespace of the test's own ----

// The server runs on a thread inside the namespace, so everything it starts
// (monitor, probe, listener) sees the namespace's links; its interfaces are
// the machine's real ones there, with OS change notices. The tick is an hour
// away: whatever the monitor sees in between, a notice brought it.
Options namespaceOptions() {
  auto o = test::fastOptions();
  o.monitor.checkInterval = 1h;
  o.autoResumeDelay = 1s;
  return o;
}

TEST(NetworkPolicyInNamespace, AddressChangePausesThenResumesAfterTheDelay) {
  test::NetNamespace ns;
  if (!ns.skipReason().empty()) GTEST_SKIP() << ns.skipReason();
  ASSERT_TRUE(ns.run("ip link add ethvl0 type veth peer name peervl0 && "
                     "ip link set peervl0 up && ip link set ethvl0 up && "
                     "ip addr add 10.77.0.2/24 dev ethvl0"));
  ns.enter([&] {
    ApiFixture f;
    f.files.addBody("/probe", "ok");
    f.cfg.ProbeURL = f.files.url("/probe");
    slowResource(f);
    ASSERT_TRUE(f.start(namespaceOptions()));
    ASSERT_TRUE(eventually([&] {
      auto st = getJson(f, "/api/network/status");
      return st["connected"] == true && st["ip"] == "10.77.0.2" && st["type"] == "ethernet";
    }));
    ASSERT_EQ(f.post("/api/download/start", R"({"resource_ids":["slow"]})")->status, 200);
    ASSERT_TRUE(eventually([&] { return f.statusOf("slow") == "downloading"; }));

    test::LogCapture log;
    testing::internal::CaptureStdout();
    // The new address first, so that the interface is never without one.
    ASSERT_TRUE(ns.run("ip addr add 10.78.0.3/24 dev ethvl0 && ip addr del 10.77.0.2/24 dev ethvl0"));
    EXPECT_TRUE(eventually([&] { return getJson(f, "/api/network/status")["ip"] == "10.78.0.3"; }));
    EXPECT_TRUE(eventually([&] { return log.contains("[Download] slow paused"); }));
    EXPECT_TRUE(eventually([&] { return log.contains("[Download] slow resumed"); }));
    EXPECT_TRUE(eventually([&] { return f.statusOf("slow") == "downloading"; }));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[Network] IP changed, pausing downloads temporarily...\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("[Network] Auto-resuming downloads...\n"), std::string::npos) << out;
  });
}

TEST(NetworkPolicyInNamespace, SwitchFromEthernetToCellularPausesWithoutResuming) {
  test::NetNamespace ns;
  if (!ns.skipReason().empty()) GTEST_SKIP() << ns.skipReason();
  // Two links; the first one in the system's order ("eth...") decides the
  // kind while it is up.
  ASSERT_TRUE(ns.run("ip link add ethvl1 type veth peer name peervl1 && "
                     "ip link add WWANvl1 type veth peer name peerw1 && "
                     "ip link set peervl1 up && ip link set ethvl1 up && "
                     "ip link set peerw1 up && ip link set WWANvl1 up && "
                     "ip addr add 10.77.0.2/24 dev ethvl1 && ip addr add 10.79.0.2/24 dev WWANvl1"));
  ns.enter([&] {
    ApiFixture f;
    f.files.addBody("/probe", "ok");
    f.cfg.ProbeURL = f.files.url("/probe");
    slowResource(f);
    auto o = namespaceOptions();
    o.autoResumeDelay = 200ms;  // an address change would have resumed long before the end
    ASSERT_TRUE(f.start(o));
    ASSERT_TRUE(eventually([&] {
      auto st = getJson(f, "/api/network/status");
      return st["connected"] == true && st["type"] == "ethernet";
    }));
    ASSERT_EQ(f.post("/api/download/start", R"({"resource_ids":["slow"]})")->status, 200);
    ASSERT_TRUE(eventually([&] { return f.statusOf("slow") == "downloading"; }));
    auto ws = WsTestClient::connect(f.port);
    ASSERT_TRUE(ws);

    test::LogCapture log;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(ns.run("ip link set ethvl1 down"));
    EXPECT_TRUE(eventually([&] { return getJson(f, "/api/network/status")["type"] == "cellular"; }));
    EXPECT_TRUE(eventually([&] { return f.statusOf("slow") == "paused"; }));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(f.statusOf("slow"), "paused");
    EXPECT_FALSE(log.contains("[Download] slow resumed"));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[Network] Switching to cellular, pausing downloads...\n"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("Auto-resuming"), std::string::npos) << out;
    // Still connected: no network message went to the page.
    for (const auto& m : (*ws)->messages()) EXPECT_EQ(m.find("network_status"), std::string::npos) << m;
  });
}

}  // namespace
}  // namespace vl::server
