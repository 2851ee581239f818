/*
 * Splits a URL into scheme, host and port, and bases on that triple every decision about the hub's
 * token and about how a refusal is worded. A URL that cannot be split matches no origin, so it
 * gets no token and no hub-specific text. The functions keep no state and take the token, endpoint
 * and pause cap from the options on each call.
 */
#include "download/remote.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "common/text.hpp"

namespace vl::download {

namespace {

struct Origin {
  std::string scheme;
  std::string host;
  int port = 0;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> originOf(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Origin o;
  o.scheme = asciiLower(url.substr(0, sep));
  std::string_view authority = url.substr(sep + 3);
  // The path, query and fragment go first, so an '@' or ':' inside them is not taken for user info
  // or a port.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 literal has colons of its own, so the port is looked for only after the bracket. The
  // brackets stay in the host, as isLoopbackHost expects.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  o.host = asciiLower(host);
  if (port.empty()) {
    if (o.scheme == "http") o.port = 80;
    else if (o.scheme == "https") o.port = 443;
    else return std::nullopt;
  } else {
    auto p = parseInteger<int>(port);
    if (!p || *p <= 0 || *p > 65535) return std::nullopt;
    o.port = *p;
  }
  return o;
}

// A literal of this machine's loopback: "localhost" (which curl never asks
// DNS for), 127.0.0.0/8 as a dotted quad, or [::1]. Other spellings of
// those addresses count as elsewhere.
bool isLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "[::1]" || host == "[0:0:0:0:0:0:0:1]") return true;
  int parts = 0;
  int first = -1;
  while (!host.empty()) {
    std::size_t n = 0;
    int v = 0;
    while (n < host.size() && n < 4 && host[n] >= '0' && host[n] <= '9') v = v * 10 + (host[n++] - '0');
    // At most four digits are read, which keeps v small and lets the length check refuse longer
    // runs: "1270" stops with n at 4.
    if (n == 0 || n > 3 || v > 255) return false;
    if (first < 0) first = v;
    ++parts;
    host.remove_prefix(n);
    if (host.empty()) break;
    if (host[0] != '.' || parts == 4) return false;
    host.remove_prefix(1);
    if (host.empty()) return false;
  }
  // Short forms fail here: "127.1" ends with two parts.
  return parts == 4 && first == 127;
}

}  // namespace

bool tokenMayGoTo(std::string_view endpoint) {
  auto o = originOf(endpoint);
  if (!o) return false;
  return o->scheme == "https" || (o->scheme == "http" && isLoopbackHost(o->host));
}

std::string originText(std::string_view url) {
  auto o = originOf(url);
  if (!o) return "(not a URL)";
  return fmt::format("{}://{}:{}", o->scheme, o->host, o->port);
}

bool sameOrigin(std::string_view a, std::string_view b) {
  auto oa = originOf(a);
  auto ob = originOf(b);
  // Two URLs that both fail to parse are not the same origin.
  return oa && ob && *oa == *ob;
}

std::string bearerFor(std::string_view url, const Options& opts) {
  if (opts.huggingFaceToken.empty() || !sameOrigin(url, opts.huggingFaceEndpoint)) return {};
  if (!tokenMayGoTo(opts.huggingFaceEndpoint)) return {};
  return opts.huggingFaceToken;
}

Error statusError(const httpc::Response& resp, const Options& opts) {
  const int status = resp.status();
  // Compared with the address that answered, so a refusal from another host gets the plain status
  // text.
  if ((status == 401 || status == 403) && sameOrigin(resp.url(), opts.huggingFaceEndpoint)) {
    if (!opts.huggingFaceToken.empty() && !tokenMayGoTo(opts.huggingFaceEndpoint)) {
      return Error(fmt::format(
          "HTTP {}: the hub refused access; the model may be gated or private (HF_TOKEN is not "
          "sent over plain HTTP to another machine)",
          status));
    }
    return Error(fmt::format(
        "HTTP {}: the hub refused access; the model may be gated or private (set HF_TOKEN)",
        status));
  }
  return Error(fmt::format("HTTP {}", status));
}

std::optional<Clock::duration> askedPause(const httpc::Response& resp, const Options& opts) {
  if (resp.status() != 429 && resp.status() != 503) return std::nullopt;
  auto value = resp.header("Retry-After");
  if (!value) return std::nullopt;
  // An HTTP date can only be read against the wall clock.
  auto wait = httpc::parseRetryAfter(*value, std::chrono::system_clock::now());
  if (!wait) return std::nullopt;
  return std::min(*wait, opts.retryAfterCap);
}

}  // namespace vl::download
