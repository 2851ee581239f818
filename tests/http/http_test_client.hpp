#pragma once

// A small HTTP/1.1 client for the server tests: one connection kept open
// across requests, raw bytes on demand, responses parsed whole.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "http/server/message.hpp"

namespace vl::test {

struct TestResponse {
  int status = 0;
  httpd::Headers headers;
  std::string body;
  bool keepAlive = true;
  std::string header(std::string_view name) const { return headers.get(name); }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class TestClient {
 public:
  explicit TestClient(std::uint16_t port);
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Sends a request on the open connection (connecting first when needed).
  // "Host" defaults to 127.0.0.1:port; a Host given with an empty value
  // is left out.
  Result<TestResponse> request(std::string_view method, std::string_view target,
                               const HeaderList& headers = {}, std::string_view body = {});
  // Sends the bytes as they are and reads one response.
  Result<TestResponse> raw(std::string_view bytes, bool headRequest = false);
  // Sends a request and does not read the answer.
  Result<void> sendOnly(std::string_view bytes);
  // Reads one response to an earlier sendOnly.
  Result<TestResponse> readResponse(bool headRequest = false);
  // True when the server closed the connection (waits up to 10 s).
  bool closedByPeer();
  // True once a response (or the end) can be read without blocking.
  bool readable(std::chrono::milliseconds limit);
  // Ends this side of the connection; the answer can still be read.
  void endSending();
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One request on a fresh connection.
Result<TestResponse> httpRequest(std::uint16_t port, std::string_view method,
                                 std::string_view target, const HeaderList& headers = {},
                                 std::string_view body = {});

}  // namespace vl::test
