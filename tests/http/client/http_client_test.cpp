/*
 * Exercises the HTTP client end to end against in-process servers whose behaviour each test
 * scripts: redirects, stalls, cuts, hangs and silent closes. A test registers bodies and
 * behaviours, sends a request, drains the response, then compares both what the client returned
 * and what the server recorded. Counts of requests and connections show whether something was
 * retried, followed or reused. The fixture removes proxy variables around each of its tests, since
 * the client takes its proxy from the process environment. The last group shares a ConnectionCache
 * between requests and checks when a connection may serve again.
 */
#include "http/client/http_client.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "support/test_http_server.hpp"

namespace vl::httpc {
namespace {

using namespace std::chrono_literals;
using test::Behavior;
using test::TestHttpServer;

// Generous bound for "promptly": far above the expected ~100 ms, far
// below a hang.
constexpr auto kPrompt = 2s;

// Clients whose redirects curl follows, and ones that follow them here
// (the system's proxy settings are in use: one that leads nowhere, with
// every test server's host bypassing it).
std::vector<std::pair<std::string, ClientOptions>> followingModes() {
  // Nothing is expected to listen on port 1, so a hop wrongly sent through this proxy fails the
  // test instead of passing unnoticed.
  auto system = std::make_shared<platform::SystemProxy>(platform::SystemProxyOptions{
      .settings = platform::ProxySettings{.proxy = "127.0.0.1:1", .bypass = "127.0.0.2"}});
  // The returned options share ownership of the SystemProxy, so it lives on after this function
  // returns. The name in each pair only labels failures through SCOPED_TRACE.
  return {{"curl follows", {}}, {"client follows", {.systemProxy = system}}};
}

// Both spellings are listed because names of environment variables are case-sensitive on POSIX
// systems, and clearing one would leave the other in force.
const char* const kProxyVars[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                                  "https_proxy", "NO_PROXY",  "no_proxy",
                                  "ALL_PROXY",  "all_proxy"};

// Every test starts without proxy variables, whatever the machine has set.
class HttpClient : public ::testing::Test {
 protected:
  // The value is copied into saved_ before the variable is unset, because the pointer from getenv
  // need not stay valid afterwards. A variable that was not set gets no entry, which is how
  // TearDown knows to leave it unset.
  void SetUp() override {
    for (const char* v : kProxyVars) {
      if (const char* s = std::getenv(v)) saved_[v] = s;
      ::unsetenv(v);
    }
  }
  // Clearing comes first: a test may have set a variable that was absent at the start, and
  // restoring the saved ones alone would leak it into the next test.
  void TearDown() override {
    for (const char* v : kProxyVars) ::unsetenv(v);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }

  // Sends one GET through a Client that exists only for this call. The response is handed back
  // after that Client is gone, so the callers also rely on a Response being readable without its
  // Client.
  static Result<std::unique_ptr<Response>> get(const std::string& url,
                                               std::vector<std::pair<std::string, std::string>> headers = {},
                                               const Context& ctx = Context::background(),
                                               ClientOptions opts = {}) {
    return Client(opts).send(ctx, Request{.method = "GET", .url = url, .headers = std::move(headers)});
  }

 private:
  std::map<std::string, std::string> saved_;
};

// Cancels `cancel` after `after` on a thread of its own.
class CancelLater {
 public:
  // The function is moved into the thread's own closure, so the thread does not depend on the
  // constructor's parameter, which is gone once the constructor returns.
  CancelLater(CancelFunc cancel, Clock::duration after)
      : thread_([cancel = std::move(cancel), after] {
          std::this_thread::sleep_for(after);
          cancel();
        }) {}
  // Joining means that leaving the scope waits until the cancel has run, even if the request ended
  // sooner. A std::thread destroyed while still joinable would terminate the process.
  ~CancelLater() { thread_.join(); }

 private:
  std::thread thread_;
};

// The extra 123 bytes keep the length from being a multiple of any buffer size or of the server's
// block size, so the last read is a short one: 6291579 bytes leave 579 for the 1000-byte buffer
// and 123 for the 64 KiB one.
TEST_F(HttpClient, BodyArrivesIntactInBlocksOfAtMost64KiB) {
  TestHttpServer srv;
  const std::string body = test::patternBody(6 * 1024 * 1024 + 123);
  srv.addBody("/big.bin", body, {.blockSize = 200000});
  // Small buffers take the surplus path, large ones are capped per read.
  for (std::size_t bufSize : {std::size_t{1000}, kMaxBlock, std::size_t{1} << 20}) {
    SCOPED_TRACE(bufSize);
    auto resp = get(srv.url("/big.bin"));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ((*resp)->status(), 200);
    // Header lookup ignores case: this asks in lower case, while other tests find the same header
    // as "Content-Length". The result is an optional, empty when the header is absent.
    EXPECT_EQ((*resp)->header("content-length"), std::to_string(body.size()));
    EXPECT_EQ((*resp)->header("Content-Type"), "application/octet-stream");
    EXPECT_FALSE((*resp)->header("X-Absent"));
    std::string got;
    std::vector<char> buf(bufSize);
    std::size_t maxBlock = 0;
    while (true) {
      auto n = (*resp)->read(buf);
      ASSERT_TRUE(n) << n.error().message();
      // A successful read of zero bytes marks the end of the body. A failure is reported through
      // the Result instead, so the two cannot be confused.
      if (*n == 0) break;
      maxBlock = std::max(maxBlock, *n);
      got.append(buf.data(), *n);
    }
    // The bound is the smaller of buffer and block limit: 1000 for the first buffer, kMaxBlock for
    // the 1 MiB one even though it has room for more.
    EXPECT_LE(maxBlock, std::min(bufSize, kMaxBlock));
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of body, which
    // EXPECT_EQ would do.
    EXPECT_TRUE(got == body) << "body differs, got " << got.size() << " bytes";
    auto again = (*resp)->read(buf);  // the end stays the end
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
  }
}

// Four threads share one Client and fetch a quarter of the file each. Every thread writes only to
// its own slot of parts and errors, so no lock is needed, and the slots are read after all threads
// have been joined.
TEST_F(HttpClient, ConcurrentRequestsFromOneClient) {
  TestHttpServer srv;
  const std::string body = test::patternBody(4 * 1024 * 1024);
  srv.addBody("/f", body);
  Client client;
  std::vector<std::string> parts(4);
  std::vector<std::string> errors(4);
  std::vector<std::thread> ts;
  const std::size_t quarter = body.size() / 4;
  for (std::size_t i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      // Both ends of a byte range are inclusive, hence the -1. With quarter = 1048576, i = 1 asks
      // for bytes=1048576-2097151, and the next thread starts at 2097152.
      std::string range = fmt::format("bytes={}-{}", i * quarter, (i + 1) * quarter - 1);
      auto resp = client.send(Context::background(),
                              Request{.url = srv.url("/f"), .headers = {{"Range", range}}});
      if (!resp) {
        errors[i] = resp.error().message();
        return;
      }
      auto all = (*resp)->readAll();
      if (all) parts[i] = *all; else errors[i] = all.error().message();
    });
  }
  for (auto& t : ts) t.join();
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(errors[i], "") << i;
  EXPECT_TRUE(parts[0] + parts[1] + parts[2] + parts[3] == body);
}

// Follows a Range header through no redirect, one on the same host, one to another server, and two
// in a row, in both redirect modes. The server that ends the chain must see the exact text the
// caller gave.
TEST_F(HttpClient, RangeIsSentAsGivenAndKeptAcrossRedirects) {
  TestHttpServer origin, mirror;
  const std::string body = test::patternBody(300000);
  mirror.addBody("/file", body);
  origin.addBody("/file", body);
  origin.setBehavior("/same-host", {.redirectTo = "/file"});
  origin.setBehavior("/other-host", {.redirectTo = mirror.url("/file")});
  // Leads to /other-host, which in turn leads to the mirror, so this request passes two redirects
  // before it reaches the file.
  origin.setBehavior("/twice", {.redirectTo = "/other-host"});

  struct Case {
    std::string path;
    std::string range;
    TestHttpServer* finalServer;
    std::string expected;
    std::string contentRange;
  };
  // Offsets count from 0, so the last byte of the 300000 is 299999. The third case asks for just
  // that byte and must get a body of length 1, with the full size still named in Content-Range.
  const Case cases[] = {
      {"/file", "bytes=1000-", &origin, body.substr(1000), "bytes 1000-299999/300000"},
      {"/same-host", "bytes=10-19", &origin, body.substr(10, 10), "bytes 10-19/300000"},
      {"/other-host", "bytes=299999-", &mirror, body.substr(299999), "bytes 299999-299999/300000"},
      {"/twice", "bytes=5-", &mirror, body.substr(5), "bytes 5-299999/300000"},
  };
  for (const auto& [mode, opts] : followingModes())
  for (const auto& c : cases) {
    SCOPED_TRACE(mode + " " + c.path + " " + c.range);
    // The servers live through all modes and cases, so their logs grow. Taking the count
    // beforehand lets the check below demand exactly one new request for the file.
    std::size_t seenBefore = c.finalServer->requests("/file").size();
    auto resp = get(origin.url(c.path), {{"Range", c.range}}, Context::background(), opts);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ((*resp)->status(), 206);
    EXPECT_EQ((*resp)->header("Content-Range"), c.contentRange);
    auto all = (*resp)->readAll();
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_TRUE(*all == c.expected);
    auto seen = c.finalServer->requests("/file");
    ASSERT_EQ(seen.size(), seenBefore + 1);
    EXPECT_EQ(seen.back().header("Range"), c.range);
  }
  // Every hop of the redirect chain carried the header too.
  for (const auto& r : origin.requests()) EXPECT_TRUE(r.header("Range")) << r.target;
}

// The token follows the redirect chain hop by hop: only hops that reach
// the first request's scheme, host and port carry it.
TEST_F(HttpClient, BearerTokenReachesOnlyTheRequestsOwnOrigin) {
  // The three servers isolate one part of the origin each: otherPort differs from the hub in its
  // port, otherHost only in its host, since it is opened on the hub's port number.
  TestHttpServer hub;
  TestHttpServer otherPort;                          // same host name, another port
  TestHttpServer otherHost(hub.port(), "127.0.0.2");  // same port, another host
  hub.addBody("/file", "payload");
  hub.setBehavior("/same-origin", {.redirectTo = "/file"});
  hub.setBehavior("/to-other-host", {.redirectTo = otherHost.url("/file")});
  hub.setBehavior("/to-other-port", {.redirectTo = otherPort.url("/file")});
  // The chain leaves the hub and comes back. Its last hop must carry the token again, so the
  // decision is made for each hop against the first URL; dropping the token for good at the first
  // foreign hop would fail here.
  hub.setBehavior("/out-and-back", {.redirectTo = otherHost.url("/back")});
  otherHost.addBody("/file", "payload");
  otherHost.setBehavior("/back", {.redirectTo = hub.url("/file")});
  otherPort.addBody("/file", "payload");

  struct Hop {
    TestHttpServer* srv;
    std::string path;
    bool bearer;
  };
  struct Case {
    std::string path;
    std::vector<Hop> hops;
  };
  const Case cases[] = {
      {"/file", {{&hub, "/file", true}}},
      {"/same-origin", {{&hub, "/same-origin", true}, {&hub, "/file", true}}},
      {"/to-other-host", {{&hub, "/to-other-host", true}, {&otherHost, "/file", false}}},
      {"/to-other-port", {{&hub, "/to-other-port", true}, {&otherPort, "/file", false}}},
      {"/out-and-back",
       {{&hub, "/out-and-back", true}, {&otherHost, "/back", false}, {&hub, "/file", true}}},
  };
  for (const auto& [mode, opts] : followingModes())
  for (const auto& c : cases) {
    SCOPED_TRACE(mode + " " + c.path);
    // Counts per hop before sending. The ASSERT_GT further down then proves that the last logged
    // request belongs to this case and is not a leftover from an earlier one.
    std::vector<std::size_t> before;
    for (const auto& h : c.hops) before.push_back(h.srv->requests(h.path).size());
    auto resp = Client(opts).send(Context::background(),
                              Request{.url = hub.url(c.path), .bearerToken = "hf_tok3n"});
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ((*resp)->status(), 200);
    EXPECT_EQ((*resp)->readAll().value_or(""), "payload");
    // After redirects, url() gives the address that finally answered, not the one that was asked
    // for.
    EXPECT_EQ((*resp)->url(), c.hops.back().srv->url(c.hops.back().path));
    for (std::size_t i = 0; i < c.hops.size(); ++i) {
      const Hop& h = c.hops[i];
      auto seen = h.srv->requests(h.path);
      ASSERT_GT(seen.size(), before[i]) << h.srv->url(h.path);
      // Comparing with nullopt demands that the header is absent altogether; an empty
      // Authorization header would fail too.
      EXPECT_EQ(seen.back().header("Authorization"),
                h.bearer ? std::optional<std::string>("Bearer hf_tok3n") : std::nullopt)
          << h.srv->url(h.path);
    }
  }

  // A refusal is answered once, not retried with the token again.
  hub.setBehavior("/denied", {.status = 401, .headers = {{"WWW-Authenticate", "Bearer"}}});
  auto denied = Client().send(Context::background(),
                              Request{.url = hub.url("/denied"), .bearerToken = "hf_tok3n"});
  ASSERT_TRUE(denied) << denied.error().message();
  EXPECT_EQ((*denied)->status(), 401);
  // Exactly one request arrives although the answer carries a Bearer challenge, and the 401
  // reaches the caller as an ordinary response.
  EXPECT_EQ(hub.requestCount("/denied"), 1);

  // Without a token nothing is sent.
  ASSERT_TRUE(get(hub.url("/file")));
  EXPECT_FALSE(hub.requests("/file").back().header("Authorization").has_value());
}

// The current time is passed in, 30 seconds before the date in the first three date cases, so the
// expected waits do not depend on the clock. The fourth date lies 30 seconds before it and gives
// zero, not a negative wait.
TEST(RetryAfter, ReadsSecondsAndTheThreeDateForms) {
  using std::chrono::seconds;
  // Sun, 06 Nov 1994 08:49:37 GMT
  const auto now = std::chrono::system_clock::from_time_t(784111777) - seconds(30);
  // An empty wait means the value could not be read, which differs from a wait of zero. The value
  // of twenty nines does not fit in 64 bits and comes out as one day, 86400 seconds.
  struct Case {
    const char* value;
    std::optional<Clock::duration> wait;
  } cases[] = {
      {"0", seconds(0)},
      {"7", seconds(7)},
      {" 120 ", seconds(120)},
      {"99999999999999999999", seconds(86400)},  // beyond any cap, no overflow
      {"Sun, 06 Nov 1994 08:49:37 GMT", seconds(30)},
      {"Sunday, 06-Nov-94 08:49:37 GMT", seconds(30)},
      {"Sun Nov  6 08:49:37 1994", seconds(30)},
      {"Sun, 06 Nov 1994 08:48:37 GMT", seconds(0)},  // already past
      {"", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parseRetryAfter(c.value, now), c.wait);
  }
}

TEST_F(HttpClient, SendsNoHeadersOfItsOwn) {
  TestHttpServer srv;
  srv.addBody("/f", "x");
  auto resp = get(srv.url("/f"), {{"X-Probe", "1"}});
  ASSERT_TRUE(resp) << resp.error().message();
  ASSERT_TRUE((*resp)->readAll());
  auto seen = srv.requests("/f");
  // Stops the test if the log does not hold exactly one request, since the lines below index its
  // first entry.
  ASSERT_EQ(seen.size(), 1u);
  std::set<std::string> names;
  // Collects names only. Headers a library might add by itself, such as User-Agent or Accept,
  // would show up here as extra names.
  for (const auto& [n, v] : seen[0].headers) names.insert(n);
  // Host is part of HTTP/1.1 itself; nothing else beyond the request's own.
  EXPECT_EQ(names, (std::set<std::string>{"Host", "X-Probe"}));
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/f");
}

// A send fails only when no answer was obtained. An answer with an error status is still a
// response, and its body can be read to the end like any other.
TEST_F(HttpClient, ErrorStatusesAreResponsesNotErrors) {
  TestHttpServer srv;
  srv.addBody("/f", test::patternBody(100));
  srv.setBehavior("/missing-route", {});
  srv.setBehavior("/boom", {.status = 500});
  struct Case {
    std::string path;
    std::string range;
    int status;
  };
  // The file has 100 bytes, so its last offset is 99 and a range starting at 100 cannot be
  // satisfied. That is what a caller sees when it resumes a download that was already complete.
  const Case cases[] = {
      {"/nothing-here", "", 404},
      {"/boom", "", 500},
      {"/f", "bytes=100-", 416},  // a resume past the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.range.empty()) headers.emplace_back("Range", c.range);
    auto resp = get(srv.url(c.path), headers);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ((*resp)->status(), c.status);
    EXPECT_TRUE((*resp)->readAll());
  }
}

// Covers three ways to get no response: a refused connection, a redirect that never ends and a
// scheme the client does not take. Each message must open with the method and the URL as the
// caller wrote it.
TEST_F(HttpClient, SendErrorsNameTheRequest) {
  TestHttpServer srv;
  srv.setBehavior("/loop", {.redirectTo = "/loop"});
  // A port that was free a moment ago: nothing listens there any more.
  std::string refused;
  {
    TestHttpServer gone;
    // The URL is copied out while the server still runs; the end of this block destroys the server
    // and frees its port.
    refused = gone.url("/x");
  }
  const std::pair<std::string, std::string> cases[] = {
      {refused, "Get \"" + refused + "\": "},
      {srv.url("/loop"), "Get \"" + srv.url("/loop") + "\": "},
      {"ftp://127.0.0.1/x", "Get \"ftp://127.0.0.1/x\": "},
  };
  for (const auto& [url, prefix] : cases) {
    SCOPED_TRACE(url);
    auto resp = get(url);
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().message().starts_with(prefix)) << resp.error().message();
    EXPECT_GT(resp.error().message().size(), prefix.size());  // curl's reason follows
  }
  // Bounds how often a redirect to itself is followed before the client gives up.
  EXPECT_LE(srv.requestCount("/loop"), 12);
}

// A body that ends early must surface as a failed read and never as a normal end, or a caller
// would keep a truncated file. One server cuts the connection by itself, the other drops it once
// the reader has paused.
TEST_F(HttpClient, BrokenBodiesFailTheRead) {
  TestHttpServer srv;
  const std::string body = test::patternBody(1 << 20);
  Behavior drop{.stallAfter = 5000, .dropAfterStall = true};
  srv.addBody("/cut", body, {.cutAfter = 100000});
  srv.addBody("/drop", body, drop);
  struct Case {
    std::string path;
    std::size_t delivered;
  };
  for (const auto& c : {Case{"/cut", 100000}, Case{"/drop", 5000}}) {
    SCOPED_TRACE(c.path);
    auto resp = get(srv.url(c.path));
    ASSERT_TRUE(resp) << resp.error().message();
    if (c.path == "/drop") {
      // A reader that paused while the server dropped the connection.
      std::vector<char> buf(5000);
      std::size_t got = 0;
      // Takes exactly the 5000 bytes that come before the stall. The shrinking subspan keeps a
      // read from asking for more; a further read at this point would wait, as the server holds
      // the rest until release fires.
      while (got < 5000) {
        auto n = (*resp)->read(std::span(buf).subspan(got));
        ASSERT_TRUE(n && *n > 0);
        got += *n;
      }
      drop.release.fire();
    }
    std::string got;
    std::vector<char> buf(kMaxBlock);
    // Declared outside the loop because its last value tells how the loop ended: an error, or a
    // zero that would mean a complete body.
    Result<std::size_t> n;
    while ((n = (*resp)->read(buf)) && *n > 0) got.append(buf.data(), *n);
    ASSERT_FALSE(n) << "a cut body must not look complete";
    EXPECT_FALSE(n.error().message().empty());
    // Only /cut is compared byte for byte. For /drop the delivered bytes were already taken by the
    // earlier loop, so got does not hold them.
    if (c.path == "/cut") {
      EXPECT_TRUE(got == body.substr(0, c.delivered));
    }
  }
}

// Without a length the closing of the connection is the only sign of the end, so here a close must
// count as success, unlike in the cut bodies above.
TEST_F(HttpClient, BodyWithoutLengthEndsAtClose) {
  TestHttpServer srv;
  const std::string body = test::patternBody(200000);
  srv.addBody("/f", body, {.noContentLength = true});
  auto resp = get(srv.url("/f"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_FALSE((*resp)->header("Content-Length"));
  auto all = (*resp)->readAll();
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_TRUE(*all == body);
}

TEST_F(HttpClient, ReadingResumesAfterALongPause) {
  TestHttpServer srv;
  const std::string body = test::patternBody(8 << 20);
  srv.addBody("/f", body);
  auto resp = get(srv.url("/f"));
  ASSERT_TRUE(resp) << resp.error().message();
  std::vector<char> buf(kMaxBlock);
  auto first = (*resp)->read(buf);
  ASSERT_TRUE(first && *first > 0);
  // Keeps the first block, because readAll returns only what has not been read yet. The final
  // comparison joins the two.
  std::string got(buf.data(), *first);
  // The server fills the socket buffers and blocks; the connection stays.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(srv.openConnections(), 1);
  auto rest = (*resp)->readAll();
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_TRUE(got + *rest == body);
}

#ifndef _WIN32
// A listening socket that never accepts, with its backlog filled, so that
// a further connect stays in progress. (Windows refuses such a connect
// instead of leaving it pending.)
class UnacceptedPort {
 public:
  // The address has port 0, so the system picks a free port at bind. getsockname then writes the
  // real one into the same structure, and this has to happen before the fillers connect, since
  // they use it as their target.
  UnacceptedPort() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 0);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Even a backlog of 0 may admit a connection or so, hence several fillers. They are
    // non-blocking because a connect that finds the queue full would otherwise hang this
    // constructor.
    for (int i = 0; i < 4; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      // The sockets stay open until the destructor runs; closing them earlier could give up the
      // places they hold in the queue.
      fillers_.push_back(fd);
    }
  }
  ~UnacceptedPort() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/x", port_); }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};
#endif

// Covers two phases of the wait: connected with no headers arriving, and, except on Windows, a
// connect that has not completed.
TEST_F(HttpClient, CancellationEndsAWaitForTheAnswerPromptly) {
  TestHttpServer srv;
  Behavior hang{.hangBeforeHeaders = true};
  srv.addBody("/hang", "x", hang);
  std::vector<std::string> urls{srv.url("/hang")};
#ifndef _WIN32
  UnacceptedPort unaccepted;
  urls.push_back(unaccepted.url());
#endif
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    auto [ctx, cancel] = withCancel(Context::background());
    auto t0 = Clock::now();
    Result<std::unique_ptr<Response>> resp;
    {
      // The inner block destroys this object as soon as get returns, which joins its thread. The
      // elapsed time is taken after that, so it includes the 100 ms delay as well as the client's
      // reaction.
      CancelLater later(cancel, 100ms);
      resp = get(url, {}, ctx);
    }
    auto elapsed = Clock::now() - t0;
    ASSERT_FALSE(resp);
    // Cancellation comes back as the context's bare error, without the Get prefix and URL that
    // other send errors carry.
    EXPECT_EQ(resp.error().message(), "context canceled");
    EXPECT_TRUE(resp.error().is(ErrorCode::canceled));
    EXPECT_LT(elapsed, kPrompt);
  }
  // A context that has ended already sends nothing.
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  // The same path was already requested in the loop, so the test compares with the count taken
  // here instead of with zero.
  auto before = srv.requestCount("/hang");
  auto resp = get(srv.url("/hang"), {}, ctx);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().is(ErrorCode::canceled));
  EXPECT_EQ(srv.requestCount("/hang"), before);
  hang.release.fire();
}

// A context deadline has its own error code and text, distinct from a cancellation and also from
// the client's own timeout, which is reported as "timed out" behind the request's prefix.
TEST_F(HttpClient, DeadlineEndsAWaitWithItsOwnError) {
  TestHttpServer srv;
  Behavior hang{.hangBeforeHeaders = true};
  srv.addBody("/hang", "x", hang);
  auto [ctx, cancel] = withTimeout(Context::background(), 150ms);
  auto t0 = Clock::now();
  auto resp = get(srv.url("/hang"), {}, ctx);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "context deadline exceeded");
  EXPECT_TRUE(resp.error().is(ErrorCode::deadline_exceeded));
  EXPECT_LT(Clock::now() - t0, kPrompt);
  hang.release.fire();
}

// The headers and 1000 bytes arrive, then the server stalls. The bytes received before the cancel
// must still be delivered, so the loop counts 1000 and only the read after them fails.
TEST_F(HttpClient, CancellationBreaksOffAStalledRead) {
  TestHttpServer srv;
  Behavior stall{.stallAfter = 1000};
  srv.addBody("/f", test::patternBody(100000), stall);
  auto [ctx, cancel] = withCancel(Context::background());
  auto resp = get(srv.url("/f"), {}, ctx);
  ASSERT_TRUE(resp) << resp.error().message();
  std::vector<char> buf(kMaxBlock);
  std::size_t got = 0;
  Result<std::size_t> n;
  auto t0 = Clock::now();
  {
    CancelLater later(cancel, 100ms);
    while ((n = (*resp)->read(buf)) && *n > 0) got += *n;
  }
  ASSERT_FALSE(n);
  EXPECT_EQ(got, 1000u);
  EXPECT_EQ(n.error().message(), "context canceled");
  EXPECT_LT(Clock::now() - t0, kPrompt);
  // Later reads keep failing the same way.
  auto again = (*resp)->read(buf);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrorCode::canceled));
  stall.release.fire();
}

// One time limit spans the whole exchange. For /hang it strikes inside send; for /stall the
// headers arrive in time, so send succeeds and the limit strikes while the body is read.
TEST_F(HttpClient, ClientTimeoutCoversHeadersAndBody) {
  TestHttpServer srv;
  Behavior hang{.hangBeforeHeaders = true};
  Behavior stall{.stallAfter = 10};
  srv.addBody("/hang", "x", hang);
  srv.addBody("/stall", test::patternBody(1000), stall);
  srv.addBody("/quick", "fine");
  ClientOptions opts{.timeout = 300ms};

  auto t0 = Clock::now();
  auto resp = get(srv.url("/hang"), {}, Context::background(), opts);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().message().starts_with("Get \"" + srv.url("/hang") + "\": "))
      << resp.error().message();
  EXPECT_NE(resp.error().message().find("timed out"), std::string::npos) << resp.error().message();
  EXPECT_LT(Clock::now() - t0, kPrompt);

  auto slow = get(srv.url("/stall"), {}, Context::background(), opts);
  ASSERT_TRUE(slow) << slow.error().message();
  auto body = (*slow)->readAll();
  ASSERT_FALSE(body);
  EXPECT_NE(body.error().message().find("timed out"), std::string::npos) << body.error().message();

  // The same limit must leave an exchange that finishes in time untouched.
  auto quick = get(srv.url("/quick"), {}, Context::background(), opts);
  ASSERT_TRUE(quick) << quick.error().message();
  EXPECT_EQ((*quick)->readAll().value_or("?"), "fine");
  hang.release.fire();
  stall.release.fire();
}

// The length describes what a GET would bring, so Content-Length is 12345 while the body is empty.
// The client must not wait for those bytes, or readAll would hang or fail.
TEST_F(HttpClient, HeadGivesStatusAndHeadersWithoutBody) {
  TestHttpServer srv;
  srv.addBody("/f", test::patternBody(12345));
  srv.setBehavior("/moved", {.redirectTo = "/f"});
  for (const char* path : {"/f", "/moved", "/none"}) {
    SCOPED_TRACE(path);
    auto resp = Client().send(Context::background(), Request{.method = "HEAD", .url = srv.url(path)});
    ASSERT_TRUE(resp) << resp.error().message();
    bool exists = std::string_view(path) != "/none";
    EXPECT_EQ((*resp)->status(), exists ? 200 : 404);
    if (exists) {
      EXPECT_EQ((*resp)->header("Content-Length"), "12345");
    }
    auto all = (*resp)->readAll();
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_EQ(*all, "");
  }
  // Includes the hop after /moved: following the redirect must not turn the HEAD into a GET.
  for (const auto& r : srv.requests()) EXPECT_EQ(r.method, "HEAD");
}

// Proxy and target serve different bodies under the same path, so the body alone tells which way a
// request took. The request logs confirm that the other server saw nothing.
TEST_F(HttpClient, ProxyFromEnvironment) {
  TestHttpServer proxy, target;
  target.addBody("/f", "from target");
  proxy.addBody("/f", "from proxy");
  const std::string dead = "http://127.0.0.1:1";  // must never be used
  struct Case {
    std::string name;
    std::vector<std::pair<const char*, std::string>> env;
    bool viaProxy;
  };
  // Where both spellings are set, they point to different outcomes. In the last case no_proxy
  // names an unrelated host, so the request goes through the proxy, although NO_PROXY by itself
  // would have bypassed it.
  const Case cases[] = {
      {"upper case", {{"HTTP_PROXY", proxy.origin()}}, true},
      {"lower case", {{"http_proxy", proxy.origin()}}, true},
      {"lower case wins", {{"http_proxy", proxy.origin()}, {"HTTP_PROXY", dead}}, true},
      {"https variable not for http", {{"HTTPS_PROXY", dead}, {"https_proxy", dead}}, false},
      {"NO_PROXY bypass", {{"HTTP_PROXY", dead}, {"NO_PROXY", "127.0.0.1"}}, false},
      {"no_proxy bypass", {{"HTTP_PROXY", dead}, {"no_proxy", "localhost,127.0.0.1"}}, false},
      {"no_proxy wins", {{"HTTP_PROXY", proxy.origin()}, {"no_proxy", "other.example"},
                         {"NO_PROXY", "127.0.0.1"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef _WIN32
    // Windows has one variable whatever the case of its name: no choice to test.
    if (c.name.ends_with(" wins")) continue;
#endif
    // Clears what the previous case set; otherwise its variables would still apply to this one.
    for (const char* v : kProxyVars) ::unsetenv(v);
    for (const auto& [k, v] : c.env) ::setenv(k, v.c_str(), 1);
    auto proxied = proxy.requests().size();
    auto direct = target.requests().size();
    auto resp = get(target.url("/f?x=1"), {{"Range", "bytes=0-"}});
    ASSERT_TRUE(resp) << resp.error().message();
    auto body = (*resp)->readAll();
    ASSERT_TRUE(body) << body.error().message();
    if (c.viaProxy) {
      EXPECT_EQ(*body, "from proxy");
      ASSERT_EQ(proxy.requests().size(), proxied + 1);
      EXPECT_EQ(target.requests().size(), direct);
      const auto seen = proxy.requests().back();
      EXPECT_EQ(seen.target, target.url("/f?x=1"));  // absolute form
      EXPECT_EQ(seen.header("Range"), "bytes=0-");
    } else {
      EXPECT_EQ(*body, "from target");
      EXPECT_EQ(proxy.requests().size(), proxied);
      ASSERT_EQ(target.requests().size(), direct + 1);
      // A direct request carries only path and query, where the proxied one above carries the full
      // URL.
      EXPECT_EQ(target.requests().back().target, "/f?x=1");
    }
  }
}

// With no proxy variable set, the system's settings choose the proxy of
// each hop: the hub here is reached directly, the CDN it redirects to only
// through the proxy, and a bypassed host directly again.
TEST_F(HttpClient, SystemProxyChosenPerHop) {
  // Each server answers with its own text, so every check below can name the route that was taken.
  TestHttpServer hub, proxy, varProxy;
  TestHttpServer bypassedHost(0, "127.0.0.2");
  proxy.addBody("/file", "via proxy");
  varProxy.addBody("/model", "via variable");
  bypassedHost.addBody("/file", "direct");
  // The host lies under the reserved .test domain and is not expected to resolve, so an answer for
  // it can only have come through the proxy.
  hub.setBehavior("/model", {.redirectTo = "http://cdn.test/file"});
  hub.setBehavior("/near", {.redirectTo = bypassedHost.url("/file")});
  auto system = std::make_shared<platform::SystemProxy>(platform::SystemProxyOptions{
      .settings = platform::ProxySettings{.proxy = fmt::format("127.0.0.1:{}", proxy.port()),
                                          .bypass = "127.0.0.2;<local>"}});
  const Client client({.systemProxy = system});
  EXPECT_EQ(proxyInUse(system.get()), "system settings");

  auto resp = client.send(Context::background(),
                          Request{.url = hub.url("/model"), .bearerToken = "hf_tok3n"});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ((*resp)->readAll().value_or(""), "via proxy");
  EXPECT_EQ((*resp)->url(), "http://cdn.test/file");
  ASSERT_EQ(hub.requests("/model").size(), 1u);
  EXPECT_EQ(hub.requests("/model")[0].header("Authorization"), "Bearer hf_tok3n");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://cdn.test/file");
  // The redirect leaves the hub's origin, so neither the CDN nor the proxy in between gets the
  // token.
  EXPECT_FALSE(proxy.requests()[0].header("Authorization"));

  resp = client.send(Context::background(), Request{.url = hub.url("/near")});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ((*resp)->readAll().value_or(""), "direct");
  EXPECT_EQ(proxy.requests().size(), 1u);

  // A proxy variable wins over the settings, for every hop.
  ::setenv("HTTP_PROXY", varProxy.origin().c_str(), 1);
  EXPECT_EQ(proxyInUse(system.get()), "environment variables");
  // The client was built before the variable was set and still obeys it, so the environment is
  // consulted for each request and not captured at construction.
  resp = client.send(Context::background(), Request{.url = hub.url("/model")});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ((*resp)->readAll().value_or(""), "via variable");
  EXPECT_EQ(proxy.requests().size(), 1u);
  // Both counts are unchanged: the variable's proxy answers for /model itself, so neither the hub
  // nor the proxy from the settings is contacted.
  EXPECT_EQ(hub.requests("/model").size(), 1u);
}

// A proxy that cannot be reached is named in the error, whichever setting
// chose it.
TEST_F(HttpClient, UnreachableProxyIsNamed) {
  std::string dead;
  {
    TestHttpServer gone;
    dead = gone.origin();
  }
  auto system = std::make_shared<platform::SystemProxy>(platform::SystemProxyOptions{
      .settings = platform::ProxySettings{.proxy = dead.substr(dead.find("://") + 3)}});
  // The system settings have to go first. Once the variable is set it stays for the rest of the
  // test and wins over them.
  for (bool variable : {false, true}) {
    SCOPED_TRACE(variable ? "variable" : "system settings");
    if (variable) ::setenv("HTTP_PROXY", dead.c_str(), 1);
    auto resp = Client({.systemProxy = system})
                    .send(Context::background(), Request{.url = "http://cdn.test/file"});
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().message().starts_with(
        "Get \"http://cdn.test/file\": through proxy " + dead + ": "))
        << resp.error().message();
  }
}

TEST_F(HttpClient, ReadAllAfterPartialReads) {
  TestHttpServer srv;
  const std::string body = test::patternBody(500000);
  // At this rate the 500000 bytes take about 0.1 seconds, so the body is still arriving while it
  // is read. The 333-byte buffer is smaller than a block of 7000, so data can be left over from
  // the first read, and readAll must return it before anything newer.
  srv.addBody("/f", body, {.bytesPerSecond = 5'000'000, .blockSize = 7000});
  auto resp = get(srv.url("/f"));
  ASSERT_TRUE(resp) << resp.error().message();
  std::vector<char> buf(333);
  auto n = (*resp)->read(buf);
  ASSERT_TRUE(n && *n > 0);
  auto rest = (*resp)->readAll();
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_TRUE(std::string(buf.data(), *n) + *rest == body);
}

// ---- connection cache

// Requests through one cache, read to the end: (status, body) of each.
std::vector<std::pair<int, std::string>> fetchAll(const Client& client,
                                                  const std::vector<Request>& reqs) {
  // Gets one entry per request, in order, so callers can index it by request. One that could not
  // be sent is recorded as a test failure and stored as status 0 with an empty body.
  std::vector<std::pair<int, std::string>> out;
  for (const auto& r : reqs) {
    auto resp = client.send(Context::background(), r);
    if (!resp) {
      ADD_FAILURE() << r.url << ": " << resp.error().message();
      out.emplace_back(0, "");
      continue;
    }
    // Reading to the end is what makes the connection fit for reuse. The response is destroyed at
    // the end of each round, so its connection can be back in the cache before the next request.
    auto body = (*resp)->readAll();
    if (!body) ADD_FAILURE() << r.url << ": " << body.error().message();
    out.emplace_back((*resp)->status(), body.value_or(""));
  }
  return out;
}

// Waits until `cond` holds; false after a generous deadline.
template <class Cond>
bool eventually(Cond cond) {
  // Needed because the server notices a closed connection some time after the client closed it.
  // The condition is tested before the clock, so one that already holds returns at once.
  auto deadline = Clock::now() + 10s;
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Six requests alternate between two hosts, three each. One connection per server shows that a
// request to the other host in between does not push out the kept one.
TEST_F(HttpClient, CachedConnectionsAreReusedPerHost) {
  TestHttpServer a, b, uncached;
  const std::string body = test::patternBody(10 * 1024);
  for (auto* s : {&a, &b, &uncached}) s->addBody("/f", body);
  Client client({.connections = std::make_shared<ConnectionCache>()});
  // Alternating hosts: each keeps its own connection.
  std::vector<Request> reqs;
  for (int i = 0; i < 6; ++i) reqs.push_back({.url = (i % 2 == 0 ? a : b).url("/f")});
  for (const auto& [status, got] : fetchAll(client, reqs)) {
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(got == body);
  }
  EXPECT_EQ(a.connectionCount(), 1);
  EXPECT_EQ(b.connectionCount(), 1);
  // Without a cache every request opens its own.
  fetchAll(Client(), {{.url = uncached.url("/f")}, {.url = uncached.url("/f")}});
  EXPECT_EQ(uncached.connectionCount(), 2);
}

// A reused handle carries nothing of the request before: each request
// reaches the server as it does through a fresh connection.
TEST_F(HttpClient, ReusedConnectionsSendEachRequestAsGiven) {
  TestHttpServer cached, fresh;
  const std::string body = test::patternBody(5000);
  for (auto* s : {&cached, &fresh}) s->addBody("/f", body);
  // The order makes leftovers visible. A Range kept from the first request would shorten the
  // third, a HEAD kept from the second would leave it without a body, and X-Extra would reappear
  // in the logged headers.
  auto sequence = [](const TestHttpServer& s) {
    return std::vector<Request>{
        {.url = s.url("/f"), .headers = {{"Range", "bytes=100-"}, {"X-Extra", "1"}}},
        {.method = "HEAD", .url = s.url("/f")},
        {.url = s.url("/f?q=2")},
        {.url = s.url("/f"), .headers = {{"Accept", "*/*"}}},
    };
  };
  Client reusing({.connections = std::make_shared<ConnectionCache>()});
  auto got = fetchAll(reusing, sequence(cached));
  auto want = fetchAll(Client(), sequence(fresh));
  // Compares status and body of all four at once. The checks after it pin the actual values, since
  // two equally wrong sequences would also match.
  EXPECT_EQ(got, want);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].second.size(), body.size() - 100);
  EXPECT_EQ(got[1].second, "");
  EXPECT_TRUE(got[2].second == body);
  EXPECT_EQ(cached.connectionCount(), 1);

  auto seenCached = cached.requests(), seenFresh = fresh.requests();
  ASSERT_EQ(seenCached.size(), seenFresh.size());
  for (std::size_t i = 0; i < seenCached.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seenCached[i].method, seenFresh[i].method);
    EXPECT_EQ(seenCached[i].target, seenFresh[i].target);
    // Host is left out because the two servers listen on different ports. The list is taken by
    // value, so erasing from it does not touch the log.
    auto withoutHost = [](std::vector<std::pair<std::string, std::string>> h) {
      std::erase_if(h, [](const auto& kv) { return kv.first == "Host"; });
      return h;
    };
    EXPECT_EQ(withoutHost(seenCached[i].headers), withoutHost(seenFresh[i].headers));
  }
}

TEST_F(HttpClient, ConnectionsTheServerClosesAreReplaced) {
  struct Case {
    const char* name;
    Behavior behavior;
  } cases[] = {
      {"announced", {.closeAfterResponse = true}},
      // The response promised to keep the connection: the client finds it
      // closed only when it comes back to it.
      {"silent", {.closeAfterResponse = true, .closeSilently = true}},
  };
  const std::string body = test::patternBody(20000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case starts its counters at zero.
    TestHttpServer srv;
    srv.addBody("/f", body, c.behavior);
    Client client({.connections = std::make_shared<ConnectionCache>()});
    std::vector<Request> reqs(5, Request{.url = srv.url("/f")});
    for (const auto& [status, got] : fetchAll(client, reqs)) {
      EXPECT_EQ(status, 200);
      EXPECT_TRUE(got == body);
    }
    // Five requests on five connections: the silent close stays hidden from the caller, and no
    // request reaches the server twice.
    EXPECT_EQ(srv.requestCount("/f"), 5);
    EXPECT_EQ(srv.connectionCount(), 5);
  }
}

// Bytes of an unread body must never reach the next request: a response
// left early (an error status, a cancelled or failed transfer) closes its
// connection, and the next request has a new one.
TEST_F(HttpClient, AResponseLeftBeforeItsEndIsNotReused) {
  TestHttpServer srv;
  const std::string body = test::patternBody(3 * 1024 * 1024);
  srv.addBody("/f", body);
  srv.addBody("/missing", "", {.status = 404});
  Client client({.connections = std::make_shared<ConnectionCache>()});
  {
    auto resp = client.send(Context::background(), {.url = srv.url("/f")});
    ASSERT_TRUE(resp) << resp.error().message();
    std::vector<char> buf(kMaxBlock);
    // Takes one block of at most 64 KiB out of 3 MiB. The response is then destroyed at the end of
    // the block with most of its body unread.
    ASSERT_TRUE((*resp)->read(buf));
  }
  EXPECT_TRUE(eventually([&] { return srv.openConnections() == 0; }));
  {
    auto resp = client.send(Context::background(), {.url = srv.url("/missing")});
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ((*resp)->status(), 404);
  }
  auto all = fetchAll(client, {{.url = srv.url("/f")}, {.url = srv.url("/f")}});
  EXPECT_TRUE(all[0].second == body);
  EXPECT_TRUE(all[1].second == body);
  // One connection for the abandoned file, one for the 404 whose body was never read, and one
  // shared by the last two requests, which read theirs to the end. Reusing either of the first two
  // would give a smaller number.
  EXPECT_EQ(srv.connectionCount(), 3);
}

TEST_F(HttpClient, CancellingARequestOnAReusedConnectionIsPrompt) {
  TestHttpServer srv;
  Behavior hang{.hangBeforeHeaders = true};
  srv.addBody("/f", "small");
  srv.addBody("/hang", "x", hang);
  Client client({.connections = std::make_shared<ConnectionCache>()});
  // Leaves one idle connection in the cache, for the hanging request to pick up.
  fetchAll(client, {{.url = srv.url("/f")}});
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread canceller([&, cancel = cancel] {
    // Waits until the server has logged the request, so the cancel hits a request already waiting
    // for its answer and not one still being sent.
    EXPECT_TRUE(eventually([&] { return srv.requestCount("/hang") == 1; }));
    cancel();
  });
  auto resp = client.send(ctx, {.url = srv.url("/hang")});
  auto cancelled = Clock::now();
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().is(ErrorCode::canceled));
  EXPECT_LT(Clock::now() - cancelled, kPrompt);
  EXPECT_EQ(srv.connectionCount(), 1);  // the hanging request went on the kept one
  hang.release.fire();
  EXPECT_EQ(fetchAll(client, {{.url = srv.url("/f")}})[0].second, "small");
  // The cancelled connection was not put back, since a late answer to the old request could arrive
  // on it. The last fetch therefore opens a second one.
  EXPECT_EQ(srv.connectionCount(), 2);
}

TEST_F(HttpClient, IdleConnectionsCloseOnRequestAndWithTheirCache) {
  TestHttpServer srv;
  srv.addBody("/f", "small");
  auto cache = std::make_shared<ConnectionCache>();
  Client client({.connections = cache});
  fetchAll(client, {{.url = srv.url("/f")}});
  EXPECT_EQ(srv.openConnections(), 1);
  // Closes the kept connection while the cache itself stays usable: the next fetch opens a new one
  // and keeps it again.
  cache->closeIdle();
  EXPECT_TRUE(eventually([&] { return srv.openConnections() == 0; }));
  fetchAll(client, {{.url = srv.url("/f")}});
  EXPECT_EQ(srv.connectionCount(), 2);
  EXPECT_EQ(srv.openConnections(), 1);
  // A response may outlive its cache; its connection closes with it.
  auto last = client.send(Context::background(), {.url = srv.url("/f")});
  ASSERT_TRUE(last);
  // Replacing the client drops its share of the cache, and the reset below drops the test's own,
  // leaving at most what the open response itself holds.
  client = Client();
  cache.reset();
  EXPECT_EQ((*last)->readAll().value_or(""), "small");
  // Destroys the response inside the Result. With no cache to return to, its connection must
  // close.
  last->reset();
  EXPECT_TRUE(eventually([&] { return srv.openConnections() == 0; }));
}

TEST_F(HttpClient, IdleConnectionsAgeOutAndAreCapped) {
  TestHttpServer srv;
  srv.addBody("/f", "small");
  // Aged: a handle idle beyond the limit is closed at the next request.
  {
    // With a limit of zero any idle time is too long, so the second request finds nothing to reuse
    // and opens its own connection.
    Client client({.connections = std::make_shared<ConnectionCache>(
                       ConnectionCacheOptions{.maxIdle = 8, .maxIdleAge = 0s})});
    fetchAll(client, {{.url = srv.url("/f")}, {.url = srv.url("/f")}});
    EXPECT_EQ(srv.connectionCount(), 2);
  }
  // Capped: of three connections held at once, one stays.
  TestHttpServer other;
  other.addBody("/f", "small");
  auto cache = std::make_shared<ConnectionCache>(ConnectionCacheOptions{.maxIdle = 1});
  Client client({.connections = cache});
  {
    // A connection stays with its response until that response is destroyed, even after the body
    // was read. Holding all three forces three connections; when the vector goes, they come back
    // together and the cap of 1 closes two.
    std::vector<std::unique_ptr<Response>> held;
    for (int i = 0; i < 3; ++i) {
      auto r = client.send(Context::background(), {.url = other.url("/f")});
      ASSERT_TRUE(r);
      ASSERT_EQ((*r)->readAll().value_or(""), "small");
      held.push_back(std::move(*r));
    }
  }
  EXPECT_TRUE(eventually([&] { return other.openConnections() == 1; }));
  EXPECT_EQ(other.connectionCount(), 3);
}

// Twenty-four requests from three threads must arrive intact over at most three connections. No
// two running requests may share one, and a thread that has finished a request leaves its
// connection for the next.
TEST_F(HttpClient, ConcurrentRequestsTakeOneConnectionEach) {
  TestHttpServer srv;
  const std::string body = test::patternBody(30000);
  srv.addBody("/f", body);
  Client client({.connections = std::make_shared<ConnectionCache>()});
  constexpr int kThreads = 3, kEach = 8;
  std::atomic<int> intact{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto resp = client.send(Context::background(), {.url = srv.url("/f")});
        // A failed request is skipped without a message; it shows up as a shortfall in the final
        // count.
        if (!resp) continue;
        auto all = (*resp)->readAll();
        if (all && *all == body) ++intact;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(intact.load(), kThreads * kEach);
  // An upper bound only: threads that happen not to overlap can take turns on fewer connections.
  EXPECT_LE(srv.connectionCount(), kThreads);
}

}  // namespace
}  // namespace vl::httpc
