// Windows side of the system proxy: the user's Internet settings and
// automatic configuration, through WinHTTP.

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <string>

#include "platform/proxy.hpp"
#include "sys/text.hpp"

namespace vl::platform {

namespace {

// Takes over a string WinHTTP allocated: it is copied, then freed, so the pointer must not be used
// or passed again. Null gives an empty string.
std::string takeString(LPWSTR w) {
  if (w == nullptr) return {};
  std::string s = sys::fromWide(w);
  GlobalFree(w);
  return s;
}

// The lower bound matters because WinHTTP reads a timeout of 0 as no limit: 0.4 ms truncates to 0
// and is raised to 1.
int millis(Clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<long long>(ms, 1, 0x7fffffff));
}

struct Session {
  HINTERNET h = nullptr;
  ~Session() {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
};

}  // namespace

// A failed query looks the same to the caller as default settings.
ProxySettings readProxySettings() {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&ie)) return {};
  ProxySettings s;
  s.autoDetect = ie.fAutoDetect != FALSE;
  s.autoConfigURL = takeString(ie.lpszAutoConfigUrl);
  s.proxy = takeString(ie.lpszProxy);
  s.bypass = takeString(ie.lpszProxyBypass);
  return s;
}

std::string detectProxyScript() {
  LPWSTR url = nullptr;
  if (!WinHttpDetectAutoProxyConfigUrl(WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A,
                                       &url)) {
    return {};
  }
  return takeString(url);
}

// An empty result means a direct connection; an error means no answer was obtained. s.proxy and
// s.bypass play no part here.
Result<std::string> autoProxyFor(const ProxySettings& s, std::string_view url,
                                 Clock::duration timeout) {
  // The script itself is fetched directly, as the system does.
  Session session{WinHttpOpen(L"Velloran Launcher", WINHTTP_ACCESS_TYPE_NO_PROXY,
                              WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)};
  if (session.h == nullptr) return fail("WinHttpOpen: error {}", GetLastError());
  const int t = millis(timeout);
  // Resolving, connecting, sending and receiving each get the whole timeout, so the call can last
  // longer than t in total.
  WinHttpSetTimeouts(session.h, t, t, t, t);

  std::wstring scriptURL = sys::toWide(s.autoConfigURL);
  WINHTTP_AUTOPROXY_OPTIONS ao{};
  // A configured script address wins over detection, and s.autoDetect is not looked at.
  if (!s.autoConfigURL.empty()) {
    ao.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    ao.lpszAutoConfigUrl = scriptURL.c_str();
  } else {
    ao.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    ao.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  ao.fAutoLogonIfChallenged = TRUE;

  std::wstring target = sys::toWide(url);
  WINHTTP_PROXY_INFO info{};
  if (!WinHttpGetProxyForUrl(session.h, target.c_str(), &ao, &info)) {
    DWORD err = GetLastError();
    if (err == ERROR_WINHTTP_AUTODETECTION_FAILED) return fail("no configuration script found");
    return fail("WinHttpGetProxyForUrl: error {}", err);
  }
  std::string proxy = takeString(info.lpszProxy);
  // The bypass list is not used but still has to be freed. Both strings are taken before the
  // access type is checked, so neither return leaks them.
  takeString(info.lpszProxyBypass);
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) return std::string();
  return proxy;
}

}  // namespace vl::platform
