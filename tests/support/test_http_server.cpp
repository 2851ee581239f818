/*
 * Runs a small HTTP/1.1 server on threads: one accepts connections, and each connection gets its
 * own thread that answers requests in turn until an answer calls for closing. respond() records
 * the request and copies the matching route under the mutex, then works from that copy, so hangs,
 * stalls and slow writes do not hold the lock. The mutex guards routes, recorded requests,
 * counters and the connection list, which the test's own calls read or change meanwhile. Shutdown
 * relies on waits that also watch the stop signal or the waker, because the destructor joins the
 * threads.
 */
#include "support/test_http_server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "common/text.hpp"
#include "support/socket_wait.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace vl::test {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// The routing path of a request target: origin-form or absolute-form,
// without the query.
std::string routePath(std::string_view target) {
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && target[0] != '/') {
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  return std::string(target);
}

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// "bytes=a-", "bytes=a-b" and "bytes=-n". Nullopt for a header that is not
// one single range of that form (then the whole body is served);
// `unsatisfiable` when it starts at or past the end.
std::optional<ByteRange> parseRange(std::string_view v, std::uint64_t size, bool& unsatisfiable) {
  unsatisfiable = false;
  if (!v.starts_with("bytes=")) return std::nullopt;
  v.remove_prefix(6);
  auto dash = v.find('-');
  if (dash == std::string_view::npos || v.find(',') != std::string_view::npos) return std::nullopt;
  // Digits only, and at most 19 of them: the largest such number still fits in 64 bits, so the
  // multiplication cannot overflow.
  auto num = [](std::string_view s) -> std::optional<std::uint64_t> {
    if (s.empty() || s.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
  };
  std::string_view a = v.substr(0, dash), b = v.substr(dash + 1);
  if (a.empty()) {
    auto n = num(b);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) {
      unsatisfiable = true;
      return std::nullopt;
    }
    // A suffix longer than the body means the whole body. With size 1000, "-10" gives 990-999 and
    // "-5000" gives 0-999.
    return ByteRange{size - std::min(*n, size), size - 1};
  }
  auto first = num(a);
  if (!first) return std::nullopt;
  // Zero stands in for an empty body so that size - 1 does not wrap; the check against size below
  // then rejects every start.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    auto l = num(b);
    // A reversed range such as "20-10" counts as malformed, not unsatisfiable, so the caller
    // serves the whole body instead of a 416.
    if (!l || *l < *first) return std::nullopt;
    last = std::min(*l, last);
  }
  if (*first >= size) {
    unsatisfiable = true;
    return std::nullopt;
  }
  return ByteRange{*first, last};
}

// Holds a body or a file, not both, since addBody and addFile each clear the other. A route made
// by setBehavior alone has neither.
struct Route {
  std::shared_ptr<const std::string> body;
  std::optional<std::filesystem::path> file;
  Behavior behavior;
};

// The connection's thread keeps a reference to its entry, so entries live in a std::list, where
// adding or erasing others does not move them. `finished` is guarded by Impl::mu.
struct Conn {
  std::thread thread;
  bool finished = false;
};

}  // namespace

std::optional<std::string> SeenRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalFold(n, name)) return v;
  }
  return std::nullopt;
}

std::string launcherStandIn(const std::string& version, std::size_t size, std::uint32_t seed) {
#ifdef _WIN32
  wchar_t self[32768];
  const DWORD n = GetModuleFileNameW(nullptr, self, 32768);
  const std::filesystem::path fake =
      std::filesystem::path(std::wstring(self, n)).parent_path() / "vl-fake-service.exe";
  std::ifstream in(fake, std::ios::binary);
  std::string exe((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (exe.empty()) throw std::runtime_error("vl-fake-service.exe is missing beside the test");
  return exe + patternBody(size, seed) + "\nVLVERSION " + version + "\n";
#else
  // The script exits before the shell reaches the pattern bytes, so they add size without being
  // run as commands.
  return "#!/bin/sh\necho 'Velloran Launcher v" + version + "'\nexit 0\n" + patternBody(size, seed);
#endif
}

std::string patternBody(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  // A zero state would stay zero forever. The 32-bit seed cannot clear the constant's upper half,
  // so the state starts non-zero for any seed.
  std::uint64_t x = 0x9E3779B97F4A7C15ULL ^ seed;
  std::size_t i = 0;
  while (i < n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Takes eight bytes from the state, lowest first, and stops early at n. With one seed, a
    // shorter body is therefore a prefix of a longer one.
    for (int k = 0; k < 8 && i < n; ++k, ++i) out[i] = static_cast<char>(x >> (k * 8));
  }
  return out;
}

struct TestHttpServer::Impl {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  Waker waker{ioc};
  Signal stop;
  std::thread acceptThread;

  mutable std::mutex mu;
  std::map<std::string, Route, std::less<>> routes;
  std::optional<std::filesystem::path> root;
  std::vector<SeenRequest> seen;
  std::map<std::string, std::uint64_t> sentBytes;  // by path
  std::list<Conn> conns;
  int accepted = 0;
  int open = 0;

  void acceptLoop() {
    while (!stop.fired()) {
      tcp::socket sock(ioc);
      boost::system::error_code ec;
      acceptor.accept(sock, ec);
      // Checked again after accept, so a connection that arrives during shutdown is dropped
      // instead of getting a thread.
      if (stop.fired()) break;
      if (ec == net::error::would_block || ec == net::error::try_again) {
        if (!waker.wait(acceptor.native_handle(), false)) break;
        continue;
      }
      if (ec) {
        // These errors concern the listening socket itself and would repeat forever; others are
        // taken as the loss of one connection and retried.
        if (ec == net::error::bad_descriptor || ec == net::error::invalid_argument) break;
        continue;
      }
      sock.set_option(tcp::no_delay(true), ec);
      sock.non_blocking(true, ec);
      std::lock_guard lock(mu);
      // Reaps ended connections here so their threads do not pile up until the destructor. Joining
      // under the mutex cannot deadlock: `finished` is set as serve()'s last step under that
      // mutex, so once it is seen the thread has released it.
      for (auto it = conns.begin(); it != conns.end();) {
        if (it->finished) {
          it->thread.join();
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
      ++accepted;
      ++open;
      // The lock is held until the thread is stored. A connection that ends at once has to wait
      // for the mutex to mark itself finished, so it cannot be reaped half-built.
      Conn& c = conns.emplace_back();
      c.thread = std::thread([this, &c, s = std::move(sock)]() mutable { serve(std::move(s), c); });
    }
  }

  void serve(tcp::socket raw, Conn& c) {
    WakeableSocket sock(raw, waker);
    // Lives across requests because a read may pull in bytes of the next request, which the
    // following pass then parses.
    boost::beast::flat_buffer buf;
    while (!stop.fired()) {
      bhttp::request<bhttp::string_body> req;
      boost::system::error_code ec;
      bhttp::read(sock, buf, req, ec);
      if (ec) break;
      if (!respond(sock, req)) break;
    }
    boost::system::error_code ec;
    // Closed before the count drops, so a connection no longer counted as open has its socket
    // closed already.
    raw.close(ec);
    std::lock_guard lock(mu);
    --open;
    c.finished = true;
  }

  // Waits for `release` or the server's end; false on the server's end.
  bool waitRelease(const Signal& release) {
    std::array<Signal, 2> sigs{release, stop};
    waitAny(sigs);
    // When both signals have fired, the server's end wins and the caller gives up.
    return !stop.fired();
  }

  bool writeAll(WakeableSocket& sock, const char* data, std::size_t n) {
    boost::system::error_code ec;
    net::write(sock, net::buffer(data, n), ec);
    return !ec;
  }

  // Sends the header; returns false when the connection broke.
  bool writeHeader(WakeableSocket& sock, bhttp::response<bhttp::empty_body>& res) {
    // The body type is empty because the content is sent separately through writeAll, which lets
    // respond() cut, stall or pace it.
    bhttp::response_serializer<bhttp::empty_body> sr(res);
    boost::system::error_code ec;
    bhttp::write_header(sock, sr, ec);
    return !ec;
  }

  // A response with a short text body; returns whether to keep the
  // connection.
  bool simple(WakeableSocket& sock, const bhttp::request<bhttp::string_body>& req, int status,
              std::string body, const Behavior& b,
              std::vector<std::pair<std::string, std::string>> extra = {}) {
    bhttp::response<bhttp::empty_body> res(static_cast<bhttp::status>(status), 11);
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    for (const auto& [n, v] : extra) res.set(n, v);
    // Set after the defaults, so a behaviour's header replaces one of the same name.
    for (const auto& [n, v] : b.headers) res.set(n, v);
    if (status < 200 || status == 204 || status == 304) body.clear();
    else res.content_length(body.size());
    // closeSilently affects only what the header says: the return value below still ends the
    // connection whenever closeAfterResponse is set.
    res.keep_alive(req.keep_alive() && (!b.closeAfterResponse || b.closeSilently));
    if (!writeHeader(sock, res)) return false;
    if (req.method() != bhttp::verb::head && !writeAll(sock, body.data(), body.size())) return false;
    return req.keep_alive() && !b.closeAfterResponse;
  }

  // Decides in a fixed order: hang, method, status, redirect, missing content, range, then headers
  // and body. An earlier match hides the later ones, so a path with both a status and a redirect
  // answers the status. Returning false makes serve() close the connection.
  bool respond(WakeableSocket& sock, const bhttp::request<bhttp::string_body>& req) {
    SeenRequest s;
    s.method = std::string(req.method_string());
    s.target = std::string(req.target());
    s.path = routePath(s.target);
    for (const auto& f : req) s.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));

    Route route;
    bool found = false;
    int nth = 0;  // this request's number among those for its path
    {
      // Recording, counting and copying the route share one lock, so concurrent requests get
      // distinct numbers. Later addBody or setBehavior calls do not change a response under way,
      // and the shared pointer keeps its body alive.
      std::lock_guard lock(mu);
      seen.push_back(s);
      nth = static_cast<int>(std::count_if(seen.begin(), seen.end(),
                                           [&](const SeenRequest& r) { return r.path == s.path; }));
      if (auto it = routes.find(s.path); it != routes.end()) {
        route = it->second;
        found = true;
      } else if (root && s.path.size() > 1) {
        std::filesystem::path rel(s.path.substr(1));
        bool safe = std::none_of(rel.begin(), rel.end(), [](const auto& p) { return p == ".."; });
        std::error_code ec;
        if (safe && std::filesystem::is_regular_file(*root / rel, ec)) {
          route.file = *root / rel;
          found = true;
        }
      }
    }
    const Behavior& b = route.behavior;
    bool head = req.method() == bhttp::verb::head;

    if (b.hangBeforeHeaders && !waitRelease(b.release)) return false;
    if (req.method() != bhttp::verb::get && !head) {
      return simple(sock, req, 405, "method not allowed\n", b);
    }
    // With statusTimes 2, requests 1 and 2 for the path get the status and the third gets the
    // content.
    if (b.status && (b.statusTimes == 0 || nth <= b.statusTimes)) return simple(sock, req, *b.status, fmt::format("status {}\n", *b.status), b);
    if (b.redirectTo) return simple(sock, req, 302, "", b, {{"Location", *b.redirectTo}});
    if (!found || (!route.body && !route.file)) return simple(sock, req, 404, "404 page not found\n", b);

    std::uint64_t size = 0;
    std::ifstream file;
    if (route.body) {
      size = route.body->size();
    } else {
      std::error_code ec;
      size = std::filesystem::file_size(*route.file, ec);
      file.open(*route.file, std::ios::binary);
      if (ec || !file) return simple(sock, req, 404, "404 page not found\n", b);
    }

    std::uint64_t first = 0, last = size == 0 ? 0 : size - 1;
    bool partial = false;
    bool stale = false;
    if (auto ir = req.find(bhttp::field::if_range); ir != req.end()) {
      auto etag = std::find_if(b.headers.begin(), b.headers.end(), [](const auto& h) {
        return h.first == "ETag" || h.first == "etag";
      });
      // Compares the exact text, quotes included. A path without an ETag counts as stale too, so
      // its range is ignored.
      stale = etag == b.headers.end() || etag->second != std::string_view(ir->value().data(), ir->value().size());
    }
    if (auto rh = req.find(bhttp::field::range); rh != req.end() && !b.ignoreRange && !stale) {
      bool unsatisfiable = false;
      auto r = parseRange(std::string_view(rh->value().data(), rh->value().size()), size, unsatisfiable);
      if (unsatisfiable) {
        return simple(sock, req, 416, "requested range not satisfiable\n", b,
                      {{"Content-Range", fmt::format("bytes */{}", size)}});
      }
      if (r) {
        partial = true;
        first = r->first;
        last = r->last;
        if (b.wrongRangeStart) {
          // Keeps the requested length while moving the start, capped at the end of the body. With
          // size 1000 and a start of 100, "10-19" becomes 100-109 and "10-" becomes 100-999.
          std::uint64_t len = last - first;
          first = std::min<std::uint64_t>(*b.wrongRangeStart, size == 0 ? 0 : size - 1);
          last = std::min<std::uint64_t>(first + len, size - 1);
        }
      }
    }
    std::uint64_t length = size == 0 ? 0 : last - first + 1;

    bool keep = req.keep_alive() && !b.noContentLength;
    // What the client is told, and whether the connection stays.
    bool promise = keep && (!b.closeAfterResponse || b.closeSilently);
    // `keep` is what really happens to the connection, while `promise` above is what the header
    // announces; they differ under closeSilently.
    if (b.closeAfterResponse) keep = false;
    bhttp::response<bhttp::empty_body> res(partial ? bhttp::status::partial_content : bhttp::status::ok, 11);
    res.set(bhttp::field::content_type, "application/octet-stream");
    res.set(bhttp::field::accept_ranges, "bytes");
    if (partial) res.set(bhttp::field::content_range, fmt::format("bytes {}-{}/{}", first, last, size));
    for (const auto& [n, v] : b.headers) res.set(n, v);
    if (!b.noContentLength) res.content_length(length);
    res.keep_alive(promise);
    if (!writeHeader(sock, res)) return false;
    // A HEAD answer carries the same headers as GET, length included, and skips the cut, stall and
    // pacing below.
    if (head) return keep;

    std::uint64_t limit = b.cutAfter ? std::min(length, *b.cutAfter) : length;
    // A block of zero bytes would send nothing and loop forever.
    std::size_t block = std::max<std::size_t>(b.blockSize, 1);
    std::vector<char> fileBuf(route.file ? block : 0);
    if (route.file) file.seekg(static_cast<std::streamoff>(first));
    auto start = Clock::now();
    std::uint64_t sent = 0;
    // Requests past the stallTimes limit start out as if their stall were over.
    bool stalled = b.stallTimes > 0 && nth > b.stallTimes;
    while (true) {
      // Tested before the end of the body, so a stall placed exactly at the last byte still
      // happens. One placed beyond the limit does not.
      if (b.stallAfter && !stalled && sent >= *b.stallAfter) {
        if (!waitRelease(b.release) || b.dropAfterStall) return false;
        stalled = true;
      }
      if (sent >= limit) break;
      std::uint64_t n = std::min<std::uint64_t>(block, limit - sent);
      // Shortens the block so the stall falls on the exact byte: with stallAfter 10 and 65536-byte
      // blocks, the first write is 10 bytes.
      if (b.stallAfter && !stalled) n = std::min<std::uint64_t>(n, *b.stallAfter - sent);
      const char* p;
      if (route.body) {
        p = route.body->data() + first + sent;
      } else {
        file.read(fileBuf.data(), static_cast<std::streamsize>(n));
        // The file shrank or failed after its size was announced, so the promised length cannot be
        // met and the connection closes.
        if (static_cast<std::uint64_t>(file.gcount()) != n) return false;
        p = fileBuf.data();
      }
      if (!writeAll(sock, p, n)) return false;
      sent += n;
      {
        std::lock_guard lock(mu);
        sentBytes[s.path] += n;
      }
      if (b.fullSpeed.fired()) continue;
      if (b.blockDelay.count() > 0 && stop.waitFor(b.blockDelay)) return false;
      if (b.bytesPerSecond > 0) {
        // The due time is counted from the start of the body, not from the last block, so delays
        // do not add up. At 100000 bytes per second, 500 bytes are due after 5 ms.
        auto due = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(static_cast<double>(sent) /
                                                             static_cast<double>(b.bytesPerSecond)));
        auto now = Clock::now();
        if (due > now && stop.waitFor(due - now)) return false;
      }
    }
    // After a cut the client still expects bytes, and without a Content-Length the close is what
    // ends the body, so neither connection can be reused.
    if (sent < length || b.noContentLength) return false;
    return keep;
  }
};

TestHttpServer::TestHttpServer(std::uint16_t port, std::string address)
    : impl_(std::make_unique<Impl>()), address_(std::move(address)) {
  tcp::endpoint ep(net::ip::make_address(address_), port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen(net::socket_base::max_listen_connections);
  impl_->acceptor.non_blocking(true);
  port_ = impl_->acceptor.local_endpoint().port();
  // Started last: the calls above throw on failure, before there is a thread to join, and the port
  // is already listening.
  impl_->acceptThread = std::thread([this] { impl_->acceptLoop(); });
}

TestHttpServer::~TestHttpServer() {
  // Stop fires before the wake-up so that a woken loop finds it set. The accept thread is joined
  // first, after which no connection can be added.
  impl_->stop.fire();
  impl_->waker.wake();
  impl_->acceptThread.join();
  std::list<Conn> conns;
  {
    std::lock_guard lock(impl_->mu);
    // The list is moved out because serve() needs the mutex to finish, and joining while holding
    // it would deadlock. Swapping lists keeps the entries in place, so the threads' references
    // stay valid.
    conns.swap(impl_->conns);
  }
  for (auto& c : conns) c.thread.join();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

std::string TestHttpServer::origin() const { return fmt::format("http://{}:{}", address_, port_); }

std::string TestHttpServer::url(std::string_view path) const { return origin() + std::string(path); }

void TestHttpServer::addBody(const std::string& path, std::string body, Behavior b) {
  std::lock_guard lock(impl_->mu);
  auto& r = impl_->routes[path];
  r.body = std::make_shared<const std::string>(std::move(body));
  r.file.reset();
  r.behavior = std::move(b);
}

void TestHttpServer::addFile(const std::string& path, const std::filesystem::path& file, Behavior b) {
  std::lock_guard lock(impl_->mu);
  auto& r = impl_->routes[path];
  r.body.reset();
  // Stores just the path; the file is opened and measured anew for each request that serves it.
  r.file = file;
  r.behavior = std::move(b);
}

void TestHttpServer::serveDirectory(const std::filesystem::path& root) {
  std::lock_guard lock(impl_->mu);
  impl_->root = root;
}

void TestHttpServer::setBehavior(const std::string& path, Behavior b) {
  std::lock_guard lock(impl_->mu);
  // Creates the route if there is none. Such a route has no content and takes precedence over the
  // served directory, so it answers 404 unless a status or redirect applies.
  impl_->routes[path].behavior = std::move(b);
}

std::vector<SeenRequest> TestHttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

std::vector<SeenRequest> TestHttpServer::requests(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<SeenRequest> out;
  for (const auto& s : impl_->seen) {
    if (s.path == path) out.push_back(s);
  }
  return out;
}

int TestHttpServer::requestCount(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  // Requests are recorded before they are answered, so a hanging one is already counted and a test
  // can wait for it here.
  return static_cast<int>(std::count_if(impl_->seen.begin(), impl_->seen.end(),
                                        [&](const SeenRequest& s) { return s.path == path; }));
}

std::uint64_t TestHttpServer::bytesSent(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  // Counted after each successful write, so the number grows during a transfer; a path that has
  // sent no body gives 0.
  auto it = impl_->sentBytes.find(std::string(path));
  return it == impl_->sentBytes.end() ? 0 : it->second;
}

int TestHttpServer::connectionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

int TestHttpServer::openConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open;
}

}  // namespace vl::test
