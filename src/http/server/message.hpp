#pragma once

// The HTTP request and response as handlers see them, free of any
// transport types, and the response forms shared by every API handler.

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/log.hpp"

namespace vl::httpd {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  // The first value of the field, empty when absent.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of the field.
  void set(std::string_view name, std::string value);
  void add(std::string_view name, std::string value);
  void erase(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// HTTP dates ("Mon, 02 Jan 2006 15:04:05 GMT"), whole seconds, UTC.
std::string formatHTTPDate(std::chrono::system_clock::time_point t);
// Accepts the three forms of RFC 9110 (IMF-fixdate, RFC 850, asctime).
std::optional<std::chrono::sys_seconds> parseHTTPDate(std::string_view s);

// Access to the connection under a request, for handlers that take it over
// (the WebSocket upgrade). Defined in raw_connection.hpp.
struct RawConnection;

struct Request {
  std::string method;      // as sent: "GET", "POST", ...
  std::string target;      // the request target as sent
  std::string path;        // percent-decoded path, without the query
  std::string rawPath;     // path as sent
  std::string rawQuery;    // text after "?", not decoded
  Headers headers;
  std::string host;        // the "Host" header
  std::string body;
  // Length the client declared; absent for a chunked body or none at all.
  std::optional<std::uint64_t> contentLength;
  unsigned versionMajor = 1;
  unsigned versionMinor = 1;
  std::string remoteAddress;

  RawConnection* raw = nullptr;
};

// A piece of a streamed body: bytes, or a range of an open file read in
// blocks while it is sent.
struct BodyPart {
  std::string bytes;
  std::shared_ptr<std::istream> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  std::uint64_t size() const { return file ? length : bytes.size(); }
};

struct Response {
  int status = 200;
  Headers headers;
  // The body: `body`, unless `parts` is non-empty (large or multi-part
  // bodies). Content-Length is computed by the server.
  std::string body;
  std::vector<BodyPart> parts;

  std::uint64_t bodySize() const;
};

using Handler = std::function<void(const Request&, Response&)>;

// Plain-text error form: message plus line feed, never sniffed.
void writeError(Response& res, int status, std::string_view message);

// JSON success form: status 200, "application/json", one value and a line
// feed. A value that cannot be encoded becomes a 500 rather than an empty
// success.
template <class T>
void writeJSON(Response& res, const T& value) {
  auto text = json::encode(value);
  if (!text) {
    logf("[Server] Failed to encode response: {}", text.error());
    writeError(res, 500, "Internal Server Error");
    return;
  }
  res.status = 200;
  res.headers.set("Content-Type", "application/json");
  res.body = std::move(*text);
  res.body.push_back('\n');
}

}  // namespace vl::httpd
