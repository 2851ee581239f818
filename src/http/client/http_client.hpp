#pragma once

// The one HTTP client of the launcher, over libcurl. Requests are bound to
// a Context: cancelling it ends a connect or a read in progress promptly.
// Proxies follow HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and NO_PROXY (either
// spelling); when none of the proxy variables is set, the system's proxy
// settings given in the options choose per host, each redirect hop anew.
// Redirects are followed with the request's headers (such as "Range") kept;
// a bearer token goes only to the request's own origin.
// A client given a ConnectionCache keeps connections open between requests.
// SSL_CERT_FILE, when set, names the CA bundle read instead of the built-in
// one (the system's certificate folder still counts).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "platform/proxy.hpp"

namespace vl::httpc {

inline constexpr std::size_t kMaxBlock = 65536;

struct Request {
  std::string method = "GET";  // "GET" or "HEAD"
  std::string url;
  // Sent as given; nothing else is added by the client.
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, "Authorization: Bearer <token>" goes to the URL's origin
  // (scheme, host and port) only: a redirect elsewhere drops it, and one
  // back to that origin carries it again. Never logged or put in an error.
  std::string bearerToken;
};

// A response whose body is read in blocks. Destroying it closes the
// connection. Not safe for use by two threads at once.
class Response {
 public:
  virtual ~Response() = default;
  virtual int status() const = 0;
  // A header of the final response, matched without regard to case.
  virtual std::optional<std::string> header(std::string_view name) const = 0;
  // The URL that gave the final response, after any redirects.
  virtual std::string url() const = 0;
  // Reads up to buf.size() bytes (at most kMaxBlock); 0 means the end of
  // the body. Fails on a broken transfer, and with the context's error
  // when the request's context ends.
  virtual Result<std::size_t> read(std::span<char> buf) = 0;
  // The rest of the body.
  Result<std::string> readAll();
};

// Sets up the HTTP stack (libcurl and its TLS library) once; later calls do
// nothing. Call it at start, before other threads exist, as libcurl asks:
// the first request then finds everything loaded.
void globalInit();

// The wait a "Retry-After" value asks for: delta-seconds, or an HTTP date
// taken against `now` (a date already past asks for none). Nothing when
// the value is neither.
std::optional<Clock::duration> parseRetryAfter(std::string_view value,
                                               std::chrono::system_clock::time_point now);
struct ConnectionCacheOptions {
  // Idle handles kept, each with the connections its transfers left open
  // (curl keeps up to four per handle); the least recently used go first.
  std::size_t maxIdle = 8;
  // A handle unused this long is closed with its connections at the next
  // request or return; servers close such connections anyway.
  Clock::duration maxIdleAge = std::chrono::seconds(60);
};

// Connections kept open between requests, and TLS sessions and DNS answers
// shared by every request of the clients that use it. Requests to a host
// that an idle connection leads to reuse it; a connection the server has
// closed meanwhile is replaced by a new one. A response destroyed before
// its body ended closes its connection. Thread-safe.
//
// Each request takes a whole curl handle out of the cache and returns it
// when its response goes; curl's own shared connection cache is not safe
// across threads, so connections are never shared between handles in use.
class ConnectionCache {
 public:
  explicit ConnectionCache(ConnectionCacheOptions opts = {});
  // Closes the idle connections; those in use close when their responses go.
  ~ConnectionCache();
  ConnectionCache(const ConnectionCache&) = delete;
  ConnectionCache& operator=(const ConnectionCache&) = delete;

  // Closes every idle connection now: after a network change they may lead
  // nowhere, and a request on them would wait for a stall to notice.
  void closeIdle();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  friend class Client;
};

struct ClientOptions {
  // Overall time limit of a request, body included; none when empty.
  std::optional<Clock::duration> timeout;
  // Where connections are kept between requests; none: each request opens
  // its own, closed with its response.
  std::shared_ptr<ConnectionCache> connections;
  // The system's proxy settings, used when no proxy variable is set.
  std::shared_ptr<platform::SystemProxy> systemProxy;
  // Never through a proxy, whatever the variables or the system say: for
  // asking a launcher on this machine, where a proxy would answer for it.
  bool direct = false;
};

// Which proxies requests take, for the console and the status API:
// "environment variables" when one of them is set, else the system's
// source ("system settings", "automatic configuration from <url>", "none").
std::string proxyInUse(platform::SystemProxy* system);

class Client {
 public:
  explicit Client(ClientOptions opts = {});
  // Sends the request and returns once the final response's headers are in.
  Result<std::unique_ptr<Response>> send(const Context& ctx, const Request& req) const;

 private:
  ClientOptions opts_;
};

}  // namespace vl::httpc
