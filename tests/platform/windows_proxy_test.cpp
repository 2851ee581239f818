// The user's proxy as Windows' settings dialog stores it, read back through
// WinHTTP: a recording proxy on 127.0.0.1 stands for the company's proxy,
// and "cdn.test" for a host that only it can reach.

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/client/http_client.hpp"
#include "platform/platform.hpp"
#include "platform/proxy.hpp"
#include "process/manager.hpp"
#include "support/support.hpp"
#include "support/test_http_server.hpp"
#include "sys/text.hpp"

namespace vl::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TestHttpServer;

// The functions below open this key under HKEY_CURRENT_USER, so the tests change the settings of
// the user who runs them. That is why the fixture saves the value first and puts it back.
const wchar_t kConnections[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
const wchar_t kValue[] = L"DefaultConnectionSettings";
const char* const kProxyVars[] = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"};

// The flags of the settings blob.
constexpr std::uint32_t kDirect = 1, kFixed = 2, kScript = 4;

// Gives nullopt when the value is absent, is not binary or cannot be read. TearDown takes nullopt
// to mean that there was no value and deletes what the test wrote.
std::optional<std::vector<BYTE>> readValue() {
  DWORD size = 0;
  // With no buffer the call only reports the size, which the second call needs for its own buffer.
  if (RegGetValueW(HKEY_CURRENT_USER, kConnections, kValue, RRF_RT_REG_BINARY, nullptr, nullptr,
                   &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::vector<BYTE> data(size);
  if (RegGetValueW(HKEY_CURRENT_USER, kConnections, kValue, RRF_RT_REG_BINARY, nullptr,
                   data.data(), &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // The second call sets size to the bytes it copied, so the vector ends where the data does.
  data.resize(size);
  return data;
}

// Creates the key when it is missing. The ASSERT returns from this function only: a caller runs on
// after a failure here, with the test already marked as failed.
void writeValue(const std::vector<BYTE>& data) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kConnections, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  // EXPECT and not ASSERT, so that the key is closed even when the write fails.
  EXPECT_EQ(RegSetValueExW(key, kValue, 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size())),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// A missing key means there is nothing to delete. Only the value goes; a key that writeValue
// created stays behind, empty or not.
void deleteValue() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kConnections, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
  RegDeleteValueW(key, kValue);
  RegCloseKey(key);
}

// The layout the settings dialog writes: version, change counter, flags,
// then the proxy, bypass list and script address, each after its length.
void writeSettings(std::uint32_t flags, const std::string& proxy, const std::string& bypass = "",
                   const std::string& script = "") {
  // Kept across calls and raised before use, so each blob written in this process has a new
  // number, the first being 2.
  static std::uint32_t counter = 1;
  std::vector<BYTE> b;
  // Lowest byte first, whatever the compiler's own layout: 0x46 becomes 46 00 00 00.
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<BYTE>(v >> (8 * i)));
  };
  // The length counts bytes and no terminator follows. An empty string is just four zero bytes, so
  // the fields after it keep their place in the order.
  auto str = [&](const std::string& s) {
    u32(static_cast<std::uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
  };
  u32(0x46);
  u32(++counter);
  u32(flags);
  str(proxy);
  str(bypass);
  str(script);
  b.resize(b.size() + 32, 0);
  writeValue(b);
}

std::string hostPort(const TestHttpServer& s) { return fmt::format("127.0.0.1:{}", s.port()); }

// Guards the two things these tests share with the rest of the process and the user: the registry
// value and the proxy variables. Every test starts without the variables, because a set one would
// win over the settings being tested.
class SystemProxySettings : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = readValue();
    for (const char* v : kProxyVars) {
      // Only variables that were set get an entry, so TearDown can tell an unset one from one to
      // restore. Passing nullptr removes the variable.
      if (auto s = sys::environmentVariable(v)) savedVars_[v] = *s;
      SetEnvironmentVariableW(sys::toWide(v).c_str(), nullptr);
    }
  }
  // Runs after a failed ASSERT in the test body too, so a failing test does not leave its proxy in
  // the user's settings.
  void TearDown() override {
    if (saved_) writeValue(*saved_); else deleteValue();
    // Clears all four before restoring: a test may have set one, such as NO_PROXY, that has no
    // entry in savedVars_.
    for (const char* v : kProxyVars) SetEnvironmentVariableW(sys::toWide(v).c_str(), nullptr);
    for (const auto& [k, v] : savedVars_)
      SetEnvironmentVariableW(sys::toWide(k).c_str(), sys::toWide(v).c_str());
  }

  // Makes a new client for each request, so what carries over between two calls is the SystemProxy
  // and the answers it keeps. Callers use value_or("failed"), which turns an error into a plain
  // mismatch with the expected body.
  static Result<std::string> get(const std::shared_ptr<SystemProxy>& system, const std::string& url) {
    auto resp = httpc::Client({.systemProxy = system}).send(Context::background(), {.url = url});
    if (!resp) return std::unexpected(resp.error());
    return (*resp)->readAll();
  }

 private:
  std::optional<std::vector<BYTE>> saved_;
  std::map<std::string, std::string> savedVars_;
};

TEST_F(SystemProxySettings, FixedProxyCarriesRequestsAndItsBypassListSkipsIt) {
  TestHttpServer proxy;
  // A second loopback address, so that the bypass list can name this host without also naming the
  // proxy's 127.0.0.1.
  TestHttpServer bypassedHost(0, "127.0.0.2");
  proxy.addBody("/file", "via proxy");
  bypassedHost.addBody("/file", "direct");
  writeSettings(kDirect | kFixed, hostPort(proxy), "127.0.0.2;<local>");

  auto system = std::make_shared<SystemProxy>();
  EXPECT_EQ(system->source(), "system settings");
  EXPECT_EQ(httpc::proxyInUse(system.get()), "system settings");
  EXPECT_EQ(get(system, "http://cdn.test/file").value_or("failed"), "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  // A whole URL as the request target is the form a client sends to a proxy; a direct request
  // would carry just "/file".
  EXPECT_EQ(proxy.requests()[0].target, "http://cdn.test/file");
  EXPECT_EQ(get(system, bypassedHost.url("/file")).value_or("failed"), "direct");
  // Still one: the bypassed request did not pass through the proxy.
  EXPECT_EQ(proxy.requests().size(), 1u);

  // A changed setting counts once the answers are forgotten (a network
  // change); the per-scheme form names the proxy of each.
  writeSettings(kDirect | kFixed, "http=127.0.0.1:1;https=" + hostPort(proxy));
  // The registry has already changed, but the answer kept from the first request still holds until
  // forget().
  EXPECT_EQ(system->proxyFor("http://cdn.test/file"), "http://" + hostPort(proxy));
  system->forget();
  EXPECT_EQ(system->proxyFor("http://cdn.test/file"), "http://127.0.0.1:1");
  // The https entry names the proxy for https URLs. The proxy itself is still spoken to over plain
  // http, hence the scheme of the answer.
  EXPECT_EQ(system->proxyFor("https://cdn.test/file"), "http://" + hostPort(proxy));

  // A proxy that refuses the connection fails the request, naming it.
  auto refused = get(system, "http://cdn.test/file");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("through proxy http://127.0.0.1:1: "), std::string::npos)
      << refused.error().message();
}

// The script sends one host through the proxy and the others directly,
// hop by hop: the hub answers directly and redirects to the CDN.
TEST_F(SystemProxySettings, AutomaticConfigurationScriptChoosesPerHost) {
  // Three servers, so that the counts of each show which way a request went: through the proxy, to
  // the script's host or straight to the hub.
  TestHttpServer proxy, scripts;
  TestHttpServer hub(0, "127.0.0.2");
  proxy.addBody("/file", "via proxy");
  hub.setBehavior("/model", {.redirectTo = "http://cdn.test/file"});
  // The doubled braces are fmt's way to write single ones; the one real placeholder takes the
  // proxy's host and port.
  scripts.addBody("/proxy.pac",
                  fmt::format("function FindProxyForURL(url, host) {{\n"
                              "  if (host == \"cdn.test\") return \"PROXY {}\";\n"
                              "  return \"DIRECT\";\n}}\n",
                              hostPort(proxy)),
                  {.headers = {{"Content-Type", "application/x-ns-proxy-autoconfig"}}});
  writeSettings(kDirect | kScript, "", "", scripts.url("/proxy.pac"));

  auto system = std::make_shared<SystemProxy>();
  EXPECT_EQ(system->source(), "automatic configuration from " + scripts.url("/proxy.pac"));
  EXPECT_EQ(get(system, hub.url("/model")).value_or("failed"), "via proxy");
  ASSERT_EQ(hub.requests("/model").size(), 1u);
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://cdn.test/file");
  // Only a lower bound, since how often the script is fetched for one answer is up to WinHTTP.
  EXPECT_GE(scripts.requestCount("/proxy.pac"), 1);

  // Answers are kept per host: a second request asks the script nothing.
  const int fetched = scripts.requestCount("/proxy.pac");
  EXPECT_EQ(get(system, hub.url("/model")).value_or("failed"), "via proxy");
  EXPECT_EQ(scripts.requestCount("/proxy.pac"), fetched);
}

TEST_F(SystemProxySettings, ProxyVariableWins) {
  TestHttpServer proxy;
  proxy.addBody("/file", "via variable");
  // The settings name a port where no server of this test listens, so the expected body can only
  // have come by way of the variable.
  writeSettings(kDirect | kFixed, "127.0.0.1:1");
  SetEnvironmentVariableW(L"HTTP_PROXY", sys::toWide(proxy.origin()).c_str());

  auto system = std::make_shared<SystemProxy>();
  EXPECT_EQ(httpc::proxyInUse(system.get()), "environment variables");
  EXPECT_EQ(get(system, "http://cdn.test/file").value_or("failed"), "via variable");
  EXPECT_EQ(proxy.requests().size(), 1u);
}

// A service gets the settings' proxy, and NO_PROXY with the loopback names
// added to the user's own.
TEST_F(SystemProxySettings, ServicesGetTheProxyAndNoProxy) {
  // Nothing connects to these ports. They differ so that the record shows which entry each
  // variable was filled from.
  writeSettings(kDirect | kFixed, "http=127.0.0.1:3128;https=127.0.0.1:3129");
  SetEnvironmentVariableW(L"NO_PROXY", L"corp.example");

  auto self = executablePath();
  ASSERT_TRUE(self) << self.error().message();
  test::TempDir dir;
  const fs::path bin = dir / "bin", records = dir / "records", engine = dir / "engine";
  for (const auto& d : {bin, records, engine}) fs::create_directories(d);
  // The manager looks for "uv" on PATH, so the fake service is copied under that name into a
  // folder placed first there.
  fs::copy_file(self->parent_path() / "vl-fake-service.exe", bin / "uv.exe");
  const std::string oldPath = sys::environmentVariable("PATH").value_or("");
  SetEnvironmentVariableW(L"PATH", sys::toWide(sys::fromPath(bin) + ";" + oldPath).c_str());
  // The fake writes its records to this folder. It must be set before the start, as the child
  // inherits it.
  SetEnvironmentVariableW(L"VL_FAKE_DIR", records.wstring().c_str());

  std::string text;
  {
    process::Options o;
    o.restartDelays = {1h};
    o.print = [](std::string_view) {};
    o.systemProxy = std::make_shared<SystemProxy>();
    auto mgr = process::Manager::NewManager(dir.path(), std::move(o));
    ASSERT_TRUE(mgr->StartACEStepAPI(engine, 8001));
    // Waits for all three lines, so that a half-written record is not compared. EXPECT lets the
    // clean-up below run even if they never come.
    EXPECT_TRUE(test::eventually([&] {
      text = test::readFile(records / "env.uv.run");
      return std::count(text.begin(), text.end(), '\n') == 3;
    }));
    // Waits for the end of the service, because Windows does not delete a running program's file
    // and uv.exe lies in the temporary folder.
    mgr->StopAllAndWait();
  }
  // TearDown restores only the proxy variables, so the test puts these two back itself.
  SetEnvironmentVariableW(L"PATH", sys::toWide(oldPath).c_str());
  SetEnvironmentVariableW(L"VL_FAKE_DIR", nullptr);

  EXPECT_EQ(text,
            "HTTP_PROXY=http://127.0.0.1:3128\n"
            "HTTPS_PROXY=http://127.0.0.1:3129\n"
            "NO_PROXY=corp.example,localhost,127.0.0.1,::1\n");
}

}  // namespace
}  // namespace vl::platform
