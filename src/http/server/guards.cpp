/*
 * Decides from the Host and Origin values alone whether a request passes, keeping no state between
 * calls. The host check strips the port, tries the rest as an IP literal and then compares names.
 * The origin check only matches text against Host or the list, so a match says nothing about
 * whether Host itself is acceptable; that is left to hostAllowed.
 */
#include "http/server/guards.hpp"

#include <algorithm>
#include <optional>

#include <boost/asio/ip/address.hpp>

#include "common/text.hpp"
#include "http/server/message.hpp"

namespace vl::httpd {

namespace {

struct HostPort {
  std::string_view host;
  bool bracketed = false;
};

// Splits "name[:port]" or "[v6][:port]"; nullopt when malformed.
std::optional<HostPort> splitHostPort(std::string_view s) {
  std::string_view port;
  HostPort hp;
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hp.host = s.substr(1, close - 1);
    hp.bracketed = true;
    auto rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (std::count(s.begin(), s.end(), ':') == 1) {
    auto colon = s.find(':');
    hp.host = s.substr(0, colon);
    port = s.substr(colon + 1);
  } else {
    hp.host = s;  // no port, or a bare IPv6 literal
  }
  // An empty port passes too, so "localhost:" is read like "localhost".
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return hp;
}

// Four decimal parts of 0-255 without leading zeros, as inet_pton reads
// them; Windows' own parser also takes "2130706433" or "0x7f.1", names a
// rebinding page could use.
bool isDottedQuad(std::string_view s) {
  int parts = 0;
  for (;;) {
    std::size_t n = 0;
    int v = 0;
    while (n < s.size() && n < 4 && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
    // The scan stops after four digits, so v stays below 10000 and cannot overflow; a fourth digit
    // fails here.
    if (n == 0 || n > 3 || v > 255 || (n > 1 && s[0] == '0')) return false;
    ++parts;
    s.remove_prefix(n);
    if (s.empty()) return parts == 4;
    if (s[0] != '.' || parts == 4) return false;
    s.remove_prefix(1);
  }
}

bool isIPLiteral(std::string_view host, bool bracketed) {
  if (!bracketed && host.find(':') == std::string_view::npos) return isDottedQuad(host);
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(host), ec);
  return !ec && addr.is_v6();
}

}  // namespace

bool hostAllowed(std::string_view host, const std::vector<std::string>& allowedHosts) {
  if (host.empty()) return true;
  auto hp = splitHostPort(host);
  if (!hp || hp->host.empty()) return false;
  if (isIPLiteral(hp->host, hp->bracketed)) return true;
  // Brackets may hold only a v6 address, so "[localhost]" is refused before the name comparison.
  if (hp->bracketed) return false;
  std::string_view name = hp->host;
  if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);  // "localhost."
  if (equalFold(name, "localhost")) return true;
  return std::any_of(allowedHosts.begin(), allowedHosts.end(),
                     [&](const std::string& h) { return equalFold(name, h); });
}

bool originAllowed(std::string_view origin, std::string_view host,
                   const std::vector<std::string>& allowedOrigins) {
  if (origin.empty()) return true;
  if (std::any_of(allowedOrigins.begin(), allowedOrigins.end(),
                  [&](const std::string& o) { return equalFold(origin, o); }))
    return true;
  // An opaque origin such as "null" has no "://" and passes only if listed.
  auto sep = origin.find("://");
  if (sep == std::string_view::npos || host.empty()) return false;
  std::string_view authority = origin.substr(sep + 3);
  authority = authority.substr(0, authority.find('/'));
  return equalFold(authority, host);
}

}  // namespace vl::httpd
