#pragma once

// The one HTTP client of the launcher, over libcurl. Requests are bound to
// a Context: cancelling it ends a connect or a read in progress promptly.
// Proxies follow HTTP_PROXY, HTTPS_PROXY and NO_PROXY (either spelling).
// Redirects are followed with the request's headers (such as "Range") kept;
// a bearer token goes only to the request's own origin.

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

struct ClientOptions {
  // Overall time limit of a request, body included; none when empty.
  std::optional<Clock::duration> timeout;
};

class Client {
 public:
  explicit Client(ClientOptions opts = {});
  // Sends the request and returns once the final response's headers are in.
  Result<std::unique_ptr<Response>> send(const Context& ctx, const Request& req) const;

 private:
  ClientOptions opts_;
};

}  // namespace vl::httpc
