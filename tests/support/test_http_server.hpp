#pragma once

// An HTTP/1.1 server on 127.0.0.1 (or another loopback address) for tests: serves in-memory bodies and
// files by path, honours "Range: bytes=a-" and "bytes=a-b", records every
// request, and misbehaves on demand per path. One thread per connection,
// each waiting in poll on its socket and a wake-up socket; the destructor
// wakes every wait and joins every thread (on Windows too, where shutdown()
// wakes no blocked accept or read).
//
//   vl::test::TestHttpServer srv;
//   srv.addBody("/f.bin", vl::test::patternBody(1 << 20));
//   srv.setBehavior("/f.bin", {.cutAfter = 1000});
//   ... GET srv.url("/f.bin") ...
//   EXPECT_EQ(srv.requests("/f.bin")[0].header("Range"), "bytes=10-");
//
// A range request whose "If-Range" differs from the path's "ETag" header
// (from Behavior::headers) gets the whole body with 200.
//
// Requests are routed by path (query ignored); an absolute-form target
// ("http://host/p", as sent to a proxy) is routed by its path too, and
// recorded as sent. Unknown paths answer 404.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.hpp"

namespace vl::test {

// What a path does besides serving its body. Everything defaults to
// normal behaviour.
struct Behavior {
  // Answer this status with a short text body instead of the content.
  std::optional<int> status;
  // With `status`: only the path's first this many requests get it, later
  // ones the content (0: every request).
  int statusTimes = 0;
  // Answer 302 with this "Location" (a path or an absolute URL).
  std::optional<std::string> redirectTo;
  // Answer every request with 200 and the whole body.
  bool ignoreRange = false;
  // Answer a range request with 206 for a range starting here instead.
  std::optional<std::uint64_t> wrongRangeStart;
  // Send no "Content-Length"; the body ends when the connection closes.
  bool noContentLength = false;
  // Extra response headers.
  std::vector<std::pair<std::string, std::string>> headers;
  // Close the connection after the response: saying so ("Connection:
  // close") or, when closeSilently is set too, with the response promising
  // to keep it open, as a server ending an idle connection does.
  bool closeAfterResponse = false;
  bool closeSilently = false;

  // Wait for `release` (or the server's end) before sending headers.
  bool hangBeforeHeaders = false;
  // Send headers and this many body bytes, then close the connection.
  std::optional<std::uint64_t> cutAfter;
  // Send this many body bytes, then wait for `release`; afterwards go on,
  // or close the connection when dropAfterStall is set.
  std::optional<std::uint64_t> stallAfter;
  bool dropAfterStall = false;
  // With stallAfter: only the path's first this many requests stall (0: all).
  int stallTimes = 0;
  // Fired by the test to end a hang or a stall. Copies share the signal.
  Signal release;

  // Slow bodies: a pause after every block, and/or a byte-rate limit.
  std::chrono::milliseconds blockDelay{0};
  std::uint64_t bytesPerSecond = 0;
  // Size of the body writes (smaller blocks make slow bodies smoother).
  std::size_t blockSize = 65536;
  // Fired by the test to lift blockDelay and bytesPerSecond from then on,
  // so a test can hold a transfer slow until it has seen what it needs.
  Signal fullSpeed;
};

// One request as the server read it.
struct SeenRequest {
  std::string method;
  std::string target;  // as sent: "/p?q" or "http://host/p" through a proxy
  std::string path;    // routing path, without query
  std::vector<std::pair<std::string, std::string>> headers;
  // The first header of that name, matched without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// Deterministic, non-repeating-looking content of n bytes.
std::string patternBody(std::size_t n, std::uint32_t seed = 1);

// A launcher build of `version` that runs here: it answers "version" as
// the launcher does, with patternBody(size, seed) inside it. On POSIX a shell
// script; on Windows vl-fake-service.exe (beside the running test) with the
// version in a trailer that it reads from its own file.
std::string launcherStandIn(const std::string& version, std::size_t size = 0, std::uint32_t seed = 7);

class TestHttpServer {
 public:
  // Listens on `address` at `port` (0 = any free port); throws when it
  // cannot listen. Two servers on 127.0.0.1 and 127.0.0.2 with one port
  // stand for two hosts that differ by name alone.
  explicit TestHttpServer(std::uint16_t port = 0, std::string address = "127.0.0.1");
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://<address>:<port>" and that followed by `path`.
  std::string origin() const;
  std::string url(std::string_view path) const;

  // Serves `body` at `path` (shared, not copied per request).
  void addBody(const std::string& path, std::string body, Behavior b = {});
  // Serves the file's current content at `path`, streamed from disk.
  void addFile(const std::string& path, const std::filesystem::path& file, Behavior b = {});
  // Serves files under `root` for paths that have no route of their own.
  void serveDirectory(const std::filesystem::path& root);
  // Replaces the behaviour of a path (with or without a body).
  void setBehavior(const std::string& path, Behavior b);

  // Requests seen so far, in arrival order (all, or those for one path).
  std::vector<SeenRequest> requests() const;
  std::vector<SeenRequest> requests(std::string_view path) const;
  int requestCount(std::string_view path) const;
  // Body bytes sent so far for a path.
  std::uint64_t bytesSent(std::string_view path) const;
  // Connections accepted so far, and those still open.
  int connectionCount() const;
  int openConnections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string address_;
  std::uint16_t port_ = 0;
};

}  // namespace vl::test
