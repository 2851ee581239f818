#pragma once

// The proxy the user chose in the system's settings: on Windows the
// Internet settings (a fixed proxy with its bypass list, or automatic
// configuration by script or detection, run through WinHTTP); none on
// Linux, where the proxy variables are the only setting. The variables
// themselves are the HTTP client's business and win over this.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"

namespace vl::platform {

// The settings as the system stores them.
struct ProxySettings {
  bool autoDetect = false;
  std::string autoConfigURL{};  // a proxy auto-configuration script
  // "host:port" for every scheme, or "http=host:port;https=host:port".
  std::string proxy{};
  // ';'-separated names with '*' wildcards; "<local>" stands for names
  // without a dot.
  std::string bypass{};
};

struct SystemProxyOptions {
  // How long the proxy chosen for a host is kept.
  Clock::duration cacheFor = std::chrono::minutes(5);
  // Limit of each step of fetching an automatic configuration script.
  Clock::duration scriptTimeout = std::chrono::seconds(10);
  // The settings to use instead of the system's.
  std::optional<ProxySettings> settings;
  // Where the network's detection finds a configuration script ("" for
  // none); the system's detection when unset.
  std::function<std::string()> detectScript;
};

class SystemProxy {
 public:
  explicit SystemProxy(SystemProxyOptions opts = {});
  SystemProxy(const SystemProxy&) = delete;
  SystemProxy& operator=(const SystemProxy&) = delete;

  // Whether the settings name any proxy or automatic configuration.
  bool active();
  // The proxy for the URL as "http://host:port" (or "socks4a://..."),
  // empty for a direct connection. Loopback names always go direct. May
  // fetch and run a configuration script: call it where a request may wait.
  std::string proxyFor(std::string_view url);
  // Where proxies come from: "system settings", "automatic configuration
  // from <url>" (the settings' script, or one the detection found) or
  // "none". With detection on, the first call may wait for it.
  std::string source();
  // The fixed proxies of the settings by scheme (empty when there is none
  // for it, or when the choice is automatic), for programs that read the
  // proxy variables.
  struct Fixed {
    std::string http{};
    std::string https{};
  };
  Fixed fixedProxies();
  // Forgets the settings and every answer: after a network change the
  // configuration script, or the network detected, may differ.
  void forget();

 private:
  ProxySettings settings();
  // The configuration script in use: the settings' own, else the one
  // detection found (asked once until forget()), else "".
  std::string scriptURL();

  const SystemProxyOptions opts_;
  std::mutex mu_;  // guards the members below; never held while asking WinHTTP
  std::optional<ProxySettings> settings_;
  std::optional<std::string> detected_;
  struct Answer {
    std::string proxy{};
    Clock::time_point at;
  };
  std::unordered_map<std::string, Answer> byHost_;  // "scheme://host:port"
};

// Whether one of the proxy variables (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY,
// either spelling) is set: then the user chose, and the settings are not asked.
bool proxyVariablesSet();
// The proxy the variables name for the URL's scheme (ALL_PROXY after the
// scheme's own; the lower-case spelling first), "" when none.
std::string variableProxyFor(std::string_view url);
// NO_PROXY as the user set it (the lower-case spelling first).
std::string noProxyVariable();

// The variables a program started by the launcher gets: the settings'
// fixed proxies as HTTP_PROXY and HTTPS_PROXY when no proxy variable is
// set, and NO_PROXY (both spellings) holding the user's entries and the
// loopback names, so that the services reach each other directly.
std::vector<std::string> proxyEnvironment(SystemProxy* system);

// The system's settings (POSIX: none).
ProxySettings readProxySettings();
// The configuration script the network announces (DHCP, then the "wpad"
// name), "" when there is none (POSIX: none). Detection takes a while on a
// network without one: ask once and keep the answer.
std::string detectProxyScript();
// What the automatic configuration says for the URL: a "host:port" list as
// WinHTTP gives it, empty for direct; an error when the script cannot be
// had or run (POSIX: always direct).
Result<std::string> autoProxyFor(const ProxySettings& s, std::string_view url,
                                 Clock::duration timeout);

// The proxy of a settings list for a scheme: "host:port" applies to every
// scheme, "http=a:1;https=b:2" names each; "" when none applies. The result
// carries a scheme ("http://a:1"; "socks=" becomes "socks4a://").
std::string proxyForScheme(std::string_view list, std::string_view scheme);
// Whether a bypass list ("<local>;*.corp.example;10.*") covers the host.
bool bypassed(std::string_view bypassList, std::string_view host);

}  // namespace vl::platform
