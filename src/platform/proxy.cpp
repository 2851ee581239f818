/*
 * Chooses the proxy for a URL, either from the environment variables or from the system's
 * settings, and builds the proxy variables for an environment. SystemProxy prefers a configuration
 * script, falls back to the fixed proxy when there is no script or it fails, and remembers answers
 * by scheme, host and port. An empty string means no proxy throughout. mu_ guards the remembered
 * values but is released during the slow lookups, so two threads may do the same lookup and the
 * later result stays.
 */
#include "platform/proxy.hpp"

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <vector>

#include "common/log.hpp"
#include "common/text.hpp"
#include "sys/text.hpp"

namespace vl::platform {

namespace {

// Entries of a settings list; Windows writes ';', users also ',' and blanks.
std::vector<std::string_view> entries(std::string_view list) {
  // The views point into list, which must outlive them. Separators in a row give no empty entries.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < list.size()) {
    auto end = list.find_first_of("; ,\t\r\n", i);
    if (end == std::string_view::npos) end = list.size();
    if (end > i) out.push_back(list.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

// '*' matches any run of characters; the rest without regard to case.
bool wildcardMatch(std::string_view pattern, std::string_view text) {
  // star is the last '*' seen and mark the text position where its run currently ends. On a
  // mismatch the run grows by one character and matching resumes after the star: "*.lan" against
  // "a.b.lan" first tries the dot at 1, fails on 'b', and succeeds from the dot at 3.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && asciiLower(pattern[p]) == asciiLower(text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string withScheme(std::string_view proxy, std::string_view scheme) {
  if (proxy.find("://") != std::string_view::npos) return std::string(proxy);
  return fmt::format("{}://{}", scheme, proxy);
}

struct UrlParts {
  std::string scheme;
  std::string host;  // lower case, IPv6 without brackets
  std::string port;
};

// Text without "://" gives empty parts, which proxyFor takes as no proxy.
UrlParts splitUrl(std::string_view url) {
  UrlParts u;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return u;
  u.scheme = asciiLower(url.substr(0, sep));
  std::string_view auth = url.substr(sep + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  // User and password end at the last '@', so one inside the password does no harm.
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  if (auth.starts_with('[')) {
    auto close = auth.find(']');
    // For "[::1]:8080" close is 4, so the host is the 3 characters from 1 and the port starts at
    // 6.
    u.host = asciiLower(auth.substr(1, close == std::string_view::npos ? auth.npos : close - 1));
    if (close != std::string_view::npos && close + 1 < auth.size() && auth[close + 1] == ':')
      u.port = std::string(auth.substr(close + 2));
  } else {
    auto colon = auth.rfind(':');
    u.host = asciiLower(auth.substr(0, colon));
    if (colon != std::string_view::npos) u.port = std::string(auth.substr(colon + 1));
  }
  // Filling in the default gives a URL with the port spelled out and one without it the same cache
  // key.
  if (u.port.empty()) u.port = u.scheme == "https" ? "443" : "80";
  return u;
}

// What the launcher's own services are reached by; never through a proxy.
constexpr std::string_view kLoopbackNames[] = {"localhost", "127.0.0.1", "::1"};

// The comparison is exact, so host must come in lower case and without brackets, as splitUrl
// leaves it.
bool isLoopbackName(std::string_view host) {
  return std::find(std::begin(kLoopbackNames), std::end(kLoopbackNames), host) !=
         std::end(kLoopbackNames);
}

std::string firstVariable(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    auto v = sys::environmentVariable(n);
    // A variable set to nothing counts as unset, and the next name is tried.
    if (v && !v->empty()) return *v;
  }
  return {};
}

}  // namespace

// An entry for the scheme wins wherever it stands, then the first entry without a key, then the
// first socks one. From "c:82;https=b:81", https gets b:81 and http gets c:82.
std::string proxyForScheme(std::string_view list, std::string_view scheme) {
  std::string_view forAll, socks;
  for (auto e : entries(list)) {
    auto eq = e.find('=');
    if (eq == std::string_view::npos) {
      if (forAll.empty()) forAll = e;
      continue;
    }
    auto key = e.substr(0, eq);
    auto value = e.substr(eq + 1);
    if (value.empty()) continue;
    if (equalFold(key, scheme)) return withScheme(value, "http");
    if (equalFold(key, "socks") && socks.empty()) socks = value;
  }
  if (!forAll.empty()) return withScheme(forAll, "http");
  // With socks4a the proxy resolves the host name, not this machine.
  if (!socks.empty()) return withScheme(socks, "socks4a");
  return {};
}

bool bypassed(std::string_view bypassList, std::string_view host) {
  for (auto e : entries(bypassList)) {
    if (e == "<local>") {
      // A plain name such as "nas" is local; the colon test keeps IPv6 addresses out.
      if (host.find_first_of(".:") == std::string_view::npos) return true;
      continue;
    }
    if (e.starts_with('<')) continue;  // "<-loopback>" and the like
    // host carries no scheme, so the entry's is dropped, and the entry then applies to every
    // scheme.
    if (auto sep = e.find("://"); sep != std::string_view::npos) e = e.substr(sep + 3);
    if (wildcardMatch(e, host)) return true;
  }
  return false;
}

bool proxyVariablesSet() {
  return !firstVariable({"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                         "ALL_PROXY"})
              .empty();
}

std::string variableProxyFor(std::string_view url) {
  std::string p = startsWithFold(url, "https://") ? firstVariable({"https_proxy", "HTTPS_PROXY"})
                                                  : firstVariable({"http_proxy", "HTTP_PROXY"});
  // The general variable counts only when the one for the URL's scheme gave nothing.
  if (p.empty()) p = firstVariable({"all_proxy", "ALL_PROXY"});
  return p;
}

std::string noProxyVariable() { return firstVariable({"no_proxy", "NO_PROXY"}); }

std::vector<std::string> proxyEnvironment(SystemProxy* system) {
  std::vector<std::string> out;
  // One proxy variable set by the user is enough to leave out all the system's proxies, so the two
  // sources don't mix.
  if (system != nullptr && !proxyVariablesSet()) {
    auto fixed = system->fixedProxies();
    if (!fixed.http.empty()) out.push_back("HTTP_PROXY=" + fixed.http);
    if (!fixed.https.empty()) out.push_back("HTTPS_PROXY=" + fixed.https);
  }
  std::string noProxy;
  std::vector<std::string> seen;
  auto add = [&](std::string_view e) {
    e = trim(e, " \t");
    if (e.empty()) return;
    std::string lower = asciiLower(e);
    // Duplicates are found without regard to case, but the first spelling is what goes into the
    // list.
    if (std::find(seen.begin(), seen.end(), lower) != seen.end()) return;
    seen.push_back(lower);
    if (!noProxy.empty()) noProxy += ',';
    noProxy += e;
  };
  std::string user = noProxyVariable();
  // An empty value makes one pass that adds nothing, then i is 1 and the loop ends.
  for (std::size_t i = 0; i <= user.size();) {
    auto end = user.find(',', i);
    if (end == std::string::npos) end = user.size();
    add(std::string_view(user).substr(i, end - i));
    i = end + 1;
  }
  for (auto name : kLoopbackNames) add(name);
  out.push_back("NO_PROXY=" + noProxy);
  out.push_back("no_proxy=" + noProxy);
  return out;
}

SystemProxy::SystemProxy(SystemProxyOptions opts) : opts_(std::move(opts)) {}

ProxySettings SystemProxy::settings() {
  {
    std::lock_guard lock(mu_);
    if (settings_) return *settings_;
  }
  ProxySettings s = opts_.settings ? *opts_.settings : readProxySettings();
  std::lock_guard lock(mu_);
  settings_ = s;
  return s;
}

bool SystemProxy::active() { return source() != "none"; }

std::string SystemProxy::scriptURL() {
  ProxySettings s = settings();
  if (!s.autoConfigURL.empty()) return s.autoConfigURL;
  if (!s.autoDetect) return {};
  {
    std::lock_guard lock(mu_);
    // An empty result is remembered too, so a detection that found nothing isn't repeated until
    // forget.
    if (detected_) return *detected_;
  }
  std::string found = opts_.detectScript ? opts_.detectScript() : detectProxyScript();
  std::lock_guard lock(mu_);
  detected_ = found;
  return found;
}

std::string SystemProxy::source() {
  if (std::string url = scriptURL(); !url.empty()) return "automatic configuration from " + url;
  if (!settings().proxy.empty()) return "system settings";
  return "none";
}

SystemProxy::Fixed SystemProxy::fixedProxies() {
  // A script decides per URL, so no single proxy can stand for it.
  if (!scriptURL().empty()) return {};
  ProxySettings s = settings();
  return {proxyForScheme(s.proxy, "http"), proxyForScheme(s.proxy, "https")};
}

std::string SystemProxy::proxyFor(std::string_view url) {
  UrlParts u = splitUrl(url);
  if (u.host.empty() || isLoopbackName(u.host)) return {};
  // The path is not part of the key: a script's answer for one URL serves the whole host and port
  // until cacheFor has passed.
  const std::string key = fmt::format("{}://{}:{}", u.scheme, u.host, u.port);
  const auto now = Clock::now();
  {
    std::lock_guard lock(mu_);
    auto it = byHost_.find(key);
    if (it != byHost_.end() && now - it->second.at < opts_.cacheFor) return it->second.proxy;
  }

  ProxySettings s = settings();
  std::string proxy;
  bool decided = false;
  // Detection that found no script leaves the fixed proxy, or none, as
  // on a default Windows install, where detection is on.
  if (std::string script = scriptURL(); !script.empty()) {
    ProxySettings withScript = s;
    // A detected script's URL is not in the settings themselves, so it is put in here for
    // autoProxyFor.
    withScript.autoConfigURL = script;
    auto r = autoProxyFor(withScript, url, opts_.scriptTimeout);
    if (r) {
      proxy = proxyForScheme(*r, u.scheme);
      // Set even when the script names no proxy, so that a direct answer isn't replaced by the
      // fixed proxy below. The bypass list likewise applies to the fixed proxy alone.
      decided = true;
    } else {
      logf("[Network] Automatic proxy configuration failed for {}: {}\n", key, r.error());
    }
  }
  // The fixed proxy is also what the system falls back to when the
  // automatic configuration fails.
  if (!decided && !s.proxy.empty() && !bypassed(s.bypass, u.host)) {
    proxy = proxyForScheme(s.proxy, u.scheme);
  }

  std::lock_guard lock(mu_);
  // Reads the clock again, as a script may have taken long; the age counts from the answer, not
  // the question.
  byHost_[key] = Answer{proxy, Clock::now()};
  return proxy;
}

void SystemProxy::forget() {
  std::lock_guard lock(mu_);
  settings_.reset();
  detected_.reset();
  byHost_.clear();
}

}  // namespace vl::platform
