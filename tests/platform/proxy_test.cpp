/*
 * Tests the choice of a proxy from the bottom up: the rules for one list, then a whole set of
 * settings applied to addresses, then the environment handed to services. The settings and the
 * script detection are passed in as options, so the results do not depend on the machine. An empty
 * string stands for a direct connection throughout. The last test works on the proxy variables of
 * the process itself and therefore saves, clears and restores them.
 */
#include "platform/proxy.hpp"

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vl::platform {
namespace {

TEST(ProxyRules, ProxyForScheme) {
  struct Case {
    std::string list, scheme, want;
  };
  const Case cases[] = {
      {"proxy.corp:8080", "http", "http://proxy.corp:8080"},
      {"proxy.corp:8080", "https", "http://proxy.corp:8080"},
      {"http=a:1;https=b:2", "http", "http://a:1"},
      {"http=a:1;https=b:2", "https", "http://b:2"},
      {"HTTPS=b:2", "https", "http://b:2"},
      {"http=a:1", "https", ""},  // named per scheme: others go direct
      {"http=a:1;socks=s:1080", "https", "socks4a://s:1080"},
      {"https=http://b:2", "https", "http://b:2"},
      {"a:1;b:2", "http", "http://a:1"},  // a list as WinHTTP gives it: the first
      {"", "http", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxyForScheme(c.list, c.scheme), c.want) << c.list << " " << c.scheme;
  }
}

TEST(ProxyRules, Bypass) {
  struct Case {
    std::string list, host;
    bool want;
  };
  const Case cases[] = {
      {"<local>", "intranet", true},
      {"<local>", "cdn.example.com", false},
      {"<local>", "10.0.0.1", false},
      {"*.corp.example", "files.corp.example", true},
      {"*.corp.example", "corp.example", false},
      {"*.CORP.example", "Files.corp.EXAMPLE", true},
      {"10.*", "10.1.2.3", true},
      {"10.*", "110.1.2.3", false},
      {"hub.example;<local>", "hub.example", true},
      {"hub.example, cdn.example", "cdn.example", true},
      {"https://hub.example", "hub.example", true},
      {"*hub*", "my.hub.example", true},
      {"", "hub.example", false},
      {"<-loopback>", "intranet", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bypassed(c.list, c.host), c.want) << c.list << " " << c.host;
  }
}

// Settings given through the options stand for the system's.
TEST(SystemProxy, ChoosesFromTheSettings) {
  SystemProxy fixed({.settings = ProxySettings{.proxy = "http=a:1;https=b:2",
                                               .bypass = "<local>;*.direct.example"}});
  EXPECT_TRUE(fixed.active());
  EXPECT_EQ(fixed.source(), "system settings");
  EXPECT_EQ(fixed.proxyFor("http://hub.example/x"), "http://a:1");
  // The host is taken out of the address before the rules apply, so neither the port here nor the
  // user name in the next address gets in the way of a match.
  EXPECT_EQ(fixed.proxyFor("https://hub.example:8443/x"), "http://b:2");
  EXPECT_EQ(fixed.proxyFor("https://user@cdn.direct.example/x"), "");
  EXPECT_EQ(fixed.proxyFor("http://intranet/x"), "");
  // The launcher's own services are never reached through a proxy.
  for (const char* url : {"http://localhost:3000/", "http://127.0.0.1:8001/", "http://[::1]:3001/"}) {
    EXPECT_EQ(fixed.proxyFor(url), "") << url;
  }
  // These are proxies that hold without knowing the address, in a form that can be passed on to
  // other programs.
  EXPECT_EQ(fixed.fixedProxies().http, "http://a:1");
  EXPECT_EQ(fixed.fixedProxies().https, "http://b:2");

  // A script decides per address, so no fixed proxy is reported even though the settings also name
  // a:1.
  SystemProxy script({.settings = ProxySettings{.autoConfigURL = "http://wpad.corp/proxy.pac",
                                                .proxy = "a:1"}});
  EXPECT_EQ(script.source(), "automatic configuration from http://wpad.corp/proxy.pac");
  EXPECT_TRUE(script.fixedProxies().http.empty());
  // Detection on (Windows' default) with no script on the network: as if
  // off, asked once.
  int asked = 0;
  // The lambda counts its calls, which makes visible how often the network would be searched. Its
  // empty answer means no script was found.
  SystemProxy nothingFound({.settings = ProxySettings{.autoDetect = true, .proxy = "a:1"},
                            .detectScript = [&] { ++asked; return std::string(); }});
  EXPECT_EQ(nothingFound.source(), "system settings");
  EXPECT_EQ(nothingFound.proxyFor("http://hub.example/x"), "http://a:1");
  EXPECT_EQ(nothingFound.fixedProxies().http, "http://a:1");
  // source, proxyFor and fixedProxies have all needed the answer by now, so a single call shows
  // that an empty result is remembered too.
  EXPECT_EQ(asked, 1);
  // Drops the remembered answer, so the next question searches again and the count goes from 1 to
  // 2.
  nothingFound.forget();
  EXPECT_EQ(nothingFound.source(), "system settings");
  EXPECT_EQ(asked, 2);
  SystemProxy found({.settings = ProxySettings{.autoDetect = true},
                     .detectScript = [] { return std::string("http://wpad.corp/wpad.dat"); }});
  // A detected script is treated like a configured one: it is named as the source and leaves no
  // fixed proxies.
  EXPECT_EQ(found.source(), "automatic configuration from http://wpad.corp/wpad.dat");
  EXPECT_TRUE(found.fixedProxies().http.empty());

  // Settings that are present but empty count as no proxy at all.
  SystemProxy none({.settings = ProxySettings{}});
  EXPECT_FALSE(none.active());
  EXPECT_EQ(none.source(), "none");
  EXPECT_EQ(none.proxyFor("http://hub.example/x"), "");
}

// What a service started by the launcher gets: the settings' proxies unless
// a proxy variable is set, and NO_PROXY always with the loopback names.
TEST(ProxyEnvironment, ServicesReachEachOtherDirectly) {
  const char* const vars[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                              "ALL_PROXY",  "all_proxy",  "NO_PROXY",    "no_proxy"};
  std::map<std::string, std::string> saved;
  for (const char* v : vars) {
    // The value is copied before the variable is removed, because the pointer from getenv need not
    // survive unsetenv.
    if (const char* s = std::getenv(v)) saved[v] = s;
    ::unsetenv(v);
  }
  SystemProxy fixed({.settings = ProxySettings{.proxy = "http=a:1;https=b:2"}});
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    // Null stands for having no system settings to consult.
    SystemProxy* system;
    std::vector<std::string> want;
  };
  const std::string loopback = "localhost,127.0.0.1,::1";
  const Case cases[] = {
      {"no settings", {}, nullptr, {"NO_PROXY=" + loopback, "no_proxy=" + loopback}},
      {"settings",
       {},
       &fixed,
       {"HTTP_PROXY=http://a:1", "HTTPS_PROXY=http://b:2", "NO_PROXY=" + loopback,
        "no_proxy=" + loopback}},
      {"a variable wins",
       {{"ALL_PROXY", "http://c:3"}},
       &fixed,
       {"NO_PROXY=" + loopback, "no_proxy=" + loopback}},
      {"merged with the user's",
       {{"NO_PROXY", " corp.example ,127.0.0.1,LOCALHOST"}},
       nullptr,
       {"NO_PROXY=corp.example,127.0.0.1,LOCALHOST,::1",
        "no_proxy=corp.example,127.0.0.1,LOCALHOST,::1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
    EXPECT_EQ(proxyEnvironment(c.system), c.want);
    // Clears all the names, not just those this case set, so that no case sees the variables of
    // the one before.
    for (const char* v : vars) ::unsetenv(v);
  }
  // Puts back only what was set at the start; the others stay unset, as they were.
  for (const auto& [k, v] : saved) ::setenv(k.c_str(), v.c_str(), 1);
}

}  // namespace
}  // namespace vl::platform
