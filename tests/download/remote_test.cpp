// What the transfers send to remote hosts and how they take their
// refusals: the hub's token, the hub's "no access" answers, and the pause
// a busy host asks for.

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/context.hpp"
#include "common/sha256.hpp"
#include "download/manager.hpp"
#include "download/pipeline.hpp"
#include "download/remote.hpp"
#include "support/support.hpp"
#include "support/test_http_server.hpp"

namespace vl::download {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Behavior;
using test::LogCapture;
using test::TempDir;
using test::TestHttpServer;

constexpr auto kLimit = 30s;  // generous bound of every wait
// The leak checks look for this literal in the captured log lines and in state.json, so it has to
// be a string that could not turn up there by chance.
constexpr const char* kToken = "hf_SeCrEt0123456789";

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finishHex();
}

// Builds one manifest entry whose size and hash are computed from the body. A download can
// therefore complete only if a server hands out the same bytes; tests that expect a failure pass a
// dummy "x" that no server offers. json::array keeps urls a list even though it holds a single
// object.
json resource(const std::string& target, const std::string& body, const std::string& url) {
  return json{{"size", body.size()},
              {"urls", json::array({json{{"url", url}, {"source", "s"}}})},
              {"sha256", sha256Hex(body)},
              {"target_path", target}};
}

// Shared setup of the transfer tests: a scratch directory for manifest, state and downloads, two
// local servers standing in for the hub and its CDN, and a capture of the log. Each test gets a
// fresh instance, so requests and log lines do not carry over between tests.
class Remote : public ::testing::Test {
 protected:
  Options options() {
    Options o;
    o.progressInterval = 1ms;
    o.retryPauses = {1ms, 2ms};
    o.huggingFaceEndpoint = hub.origin();
    o.huggingFaceToken = kToken;
    return o;
  }

  // Writes the manifest and opens a manager on it, with state.json in the same directory. A
  // failure is recorded with its message and yields null, so callers must assert on the pointer
  // before using it. The state file outlives the manager: a second call in one test sees the
  // earlier record unless it is removed first.
  std::unique_ptr<DownloadManager> makeManager(const json& resources, Options opts) {
    test::writeFile(root / "manifest.json", json{{"version", "1"}, {"resources", resources}}.dump());
    auto mgr = DownloadManager::NewDownloadManager(root / "manifest.json", root / "state.json",
                                                   root.path(), 0, std::move(opts));
    EXPECT_TRUE(mgr.has_value()) << (mgr ? "" : mgr.error().message());
    return mgr ? std::move(*mgr) : nullptr;
  }

  // Each case of a table starts with no record and no file.
  void forget() {
    // Removing a file that does not exist is no error here, so the first case of a table can call
    // this too.
    std::filesystem::remove(root / "state.json");
    std::filesystem::remove(root / "r.bin");
  }

  TempDir root;
  // Must stay declared before cdn: members are initialised in declaration order, and cdn takes its
  // port from this server.
  TestHttpServer hub;
  // The hub's CDN: the same port on another loopback address, so that only
  // the host name tells the two apart.
  TestHttpServer cdn{hub.port(), "127.0.0.2"};
  LogCapture logs;
};

// The gate of the token: URLs that only look like the hub's stay outside.
TEST(SameOrigin, SchemeHostAndPortDecide) {
  // Names no port, so the table also checks that the default counts: an explicit 443 matches, 8443
  // does not.
  const std::string hub = "https://huggingface.co";
  // The true rows vary only what an origin leaves out or ignores: path, letter case, default port
  // and user info. The false rows place the hub's name where it is not the host: as a prefix of a
  // longer name, as the parent of a subdomain, before the @ as user info, or inside a query. The
  // last row has no scheme and so matches nothing.
  struct Case {
    const char* url;
    bool same;
  } cases[] = {
      {"https://huggingface.co/org/m/resolve/main/", true},
      {"HTTPS://HuggingFace.CO:443/x", true},
      {"https://user@huggingface.co/x", true},
      {"http://huggingface.co/x", false},
      {"https://huggingface.co:8443/x", false},
      {"https://huggingface.co.example/x", false},
      {"https://cdn-lfs.huggingface.co/x", false},
      {"https://huggingface.co@evil.example/x", false},
      {"https://evil.example/?u=https://huggingface.co", false},
      {"huggingface.co/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameOrigin(c.url, hub), c.same) << c.url;
  // The colons inside the brackets belong to the IPv6 address; only the one after the closing
  // bracket starts the port. The second check differs in the address alone.
  EXPECT_TRUE(sameOrigin("http://[::1]:8080/a", "http://[::1]:8080"));
  EXPECT_FALSE(sameOrigin("http://[::1]:8080/a", "http://[::2]:8080"));
  // Plain HTTP has its own default, so a missing port equals 80.
  EXPECT_TRUE(sameOrigin("http://cache.lan/a", "http://cache.lan:80"));
}

TEST_F(Remote, HubTokenGoesToTheHubOnlyAndIsNeverWrittenDown) {
  const std::string model = test::patternBody(400000, 1);
  const std::string direct = test::patternBody(3000, 2);
  const std::string plain = test::patternBody(3000, 3);
  // The hub answers a model file with a redirect to its CDN.
  hub.setBehavior("/org/model/resolve/main/", {.redirectTo = cdn.url("/blobs/model")});
  // The large model body is served in small blocks, behind the redirect registered on the hub.
  cdn.addBody("/blobs/model", model, {.blockSize = 4096});
  cdn.addBody("/direct", direct);
  hub.addBody("/plain.bin", plain);
  // Three routes to a file: a hub model that is redirected to the CDN, a CDN URL given directly,
  // and an ordinary URL that happens to lie on the hub's origin.
  auto mgr = makeManager(json{{"model", resource("m/model.bin", model, "huggingface://org/model")},
                              {"direct", resource("m/direct.bin", direct, cdn.url("/direct"))},
                              {"plain", resource("m/plain.bin", plain, hub.url("/plain.bin"))}},
                         options());
  ASSERT_TRUE(mgr);

  ASSERT_TRUE(mgr->Start(Context(), {"model", "direct", "plain"}));
  for (const char* id : {"model", "direct", "plain"}) {
    EXPECT_EQ(mgr->state().getResource(id)->Status, kStatusCompleted) << id;
  }

  ASSERT_EQ(hub.requests().size(), 2u);
  for (const auto& r : hub.requests()) {
    EXPECT_EQ(r.header("Authorization"), fmt::format("Bearer {}", kToken)) << r.target;
  }
  // One request for the redirected model and one for the direct file. The first shows that the
  // token is dropped when a redirect leaves the hub's origin.
  ASSERT_EQ(cdn.requests().size(), 2u);
  for (const auto& r : cdn.requests()) {
    EXPECT_FALSE(r.header("Authorization").has_value()) << r.target;
  }
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
  EXPECT_EQ(test::readFile(root / "state.json").find(kToken), std::string::npos);
}

// Where the token may go at all: encrypted, or not off this machine.
// With the system's proxy in use, the hub's redirect is followed hop by
// hop: the hub directly with the token, its CDN (a name only the proxy
// knows) through the proxy without it. A proxy that is gone fails the
// resource with an error naming it.
TEST_F(Remote, SystemProxyCarriesTheCdnHop) {
  const std::string model = test::patternBody(200000, 4);
  TestHttpServer proxy;
  proxy.addBody("/blobs/model", model);
  hub.setBehavior("/org/model/resolve/main/", {.redirectTo = "http://cdn.test/blobs/model"});
  // Builds the proxy object from settings given here, so the outcome does not hang on how the
  // machine running the test is configured.
  auto systemProxy = [](const std::string& hostPort) {
    return std::make_shared<platform::SystemProxy>(
        platform::SystemProxyOptions{.settings = platform::ProxySettings{.proxy = hostPort}});
  };
  const json resources{{"model", resource("m/model.bin", model, "huggingface://org/model")}};

  auto o = options();
  o.systemProxy = systemProxy(fmt::format("127.0.0.1:{}", proxy.port()));
  // The options are passed by copy, because the second half reuses them with only the proxy
  // replaced.
  auto mgr = makeManager(resources, o);
  ASSERT_TRUE(mgr);
  ASSERT_TRUE(downloadResource(*mgr, Context(), "model"));
  EXPECT_EQ(test::readFile(root / "m/model.bin"), model);
  // An empty list would let the loop below pass without checking anything, hence the assertion
  // first; the same holds for the proxy's list.
  ASSERT_FALSE(hub.requests().empty());
  for (const auto& r : hub.requests()) EXPECT_EQ(r.header("Authorization"), fmt::format("Bearer {}", kToken));
  ASSERT_FALSE(proxy.requests().empty());
  for (const auto& r : proxy.requests()) {
    // A proxy receives the full URL as its target, not just the path. Since every recorded target
    // is the CDN's, this also proves that the hub was not reached through the proxy.
    EXPECT_EQ(r.target, "http://cdn.test/blobs/model");
    EXPECT_FALSE(r.header("Authorization").has_value());
  }

  std::string gone;
  {
    // Borrows a port number from a server that is destroyed at the end of the block, which leaves
    // an address where nothing is expected to listen.
    TestHttpServer closed;
    gone = fmt::format("127.0.0.1:{}", closed.port());
  }
  // Both the file and the record of the first download must go; otherwise the resource already
  // counts as completed and the dead proxy might not be tried.
  std::filesystem::remove_all(root / "m");
  std::filesystem::remove(root / "state.json");
  o.systemProxy = systemProxy(gone);
  mgr = makeManager(resources, o);
  ASSERT_TRUE(mgr);
  auto r = downloadResource(*mgr, Context(), "model");
  ASSERT_FALSE(r.has_value());
  // Only the part that names the proxy is compared; what follows the colon describes the
  // connection failure and is not pinned down.
  EXPECT_NE(r.error().message().find("through proxy http://" + gone + ": "), std::string::npos)
      << r.error().message();
  EXPECT_EQ(mgr->state().getResource("model")->Status, kStatusFailed);
}

// The gate takes HTTPS to any host, but plain HTTP only to loopback: the name localhost, the whole
// 127 block or IPv6 ::1. A private network address is still another machine, and names that merely
// begin like loopback are refused, as are other schemes and text that is no URL.
TEST(TokenGate, HttpsOrLoopbackOnly) {
  struct Case {
    const char* endpoint;
    bool sent;
  } cases[] = {
      {"https://huggingface.co", true},
      {"https://cache.lan:8443", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.9.8.7", true},
      {"http://localhost:9", true},
      {"http://[::1]:8080", true},
      {"http://cache.lan:8080", false},
      {"http://192.168.1.5", false},
      {"http://127.0.0.1.example", false},
      {"http://localhost.example", false},
      {"http://127.1", false},  // other spellings count as elsewhere
      {"http://[::2]", false},
      {"ftp://127.0.0.1", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenMayGoTo(c.endpoint), c.sent) << c.endpoint;
}

// A plain-HTTP hub elsewhere (here reached through a proxy on 127.0.0.1,
// which sees what the network would): the token stays home, and the
// console says why, once.
TEST_F(Remote, NoTokenInClearToAnotherMachine) {
  // Both spellings are cleared, so that neither a proxy nor an exemption from the caller's
  // environment changes the route.
  const char* vars[] = {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* v : vars) {
    const char* old = std::getenv(v);
    // The value is copied because the pointer from getenv may become invalid once the environment
    // changes. An empty optional means the variable was not set, which differs from being set to
    // an empty string.
    saved.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    ::unsetenv(v);
  }
  TestHttpServer proxy;
  ::setenv("http_proxy", proxy.origin().c_str(), 1);
  const std::string a = test::patternBody(3000, 1), b = test::patternBody(3000, 2);
  proxy.addBody("/org/a/resolve/main/", a);
  proxy.addBody("/org/b/resolve/main/", b);
  Options o = options();
  // A reserved name that does not resolve, so the downloads can succeed only by way of the proxy.
  o.huggingFaceEndpoint = "http://hub.example";
  auto mgr = makeManager(json{{"a", resource("m/a.bin", a, "huggingface://org/a")},
                              {"b", resource("m/b.bin", b, "huggingface://org/b")}},
                         o);
  ASSERT_TRUE(mgr);
  // The result is kept rather than asserted at once: a failed ASSERT leaves the function, and the
  // variables have to be put back first.
  const bool done = mgr->Start(Context(), {"a", "b"}).has_value();
  for (const auto& [k, v] : saved) {
    if (v) ::setenv(k.c_str(), v->c_str(), 1);
    else ::unsetenv(k.c_str());
  }
  ASSERT_TRUE(done);

  ASSERT_EQ(proxy.requests().size(), 2u);
  for (const auto& r : proxy.requests()) {
    EXPECT_TRUE(r.target.starts_with("http://hub.example/org/")) << r.target;
    EXPECT_FALSE(r.header("Authorization").has_value()) << r.target;
  }
  // Two resources were fetched, yet the notice appears once. It names the origin with its port
  // written out, 80, although the endpoint gave none.
  EXPECT_EQ(logs.count("[DownloadManager] HF_TOKEN is not sent to http://hub.example:80: over plain "
                       "HTTP to another machine the network and any proxy would read it; use an "
                       "https:// endpoint, or a cache that adds the token itself"),
            1);
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

TEST_F(Remote, RefusalByTheHubPointsAtTheToken) {
  TestHttpServer other;
  hub.setBehavior("/gated/resolve/main/", {.status = 401, .headers = {{"WWW-Authenticate", "Bearer"}}});
  hub.setBehavior("/private/resolve/main/", {.status = 403});
  hub.setBehavior("/missing/resolve/main/", {.status = 404});
  hub.setBehavior("/expired/resolve/main/", {.redirectTo = cdn.url("/expired")});
  cdn.setBehavior("/expired", {.status = 403});
  other.setBehavior("/f", {.status = 401});
  // A template with one placeholder for the status. Being a runtime string, it has to go through
  // fmt::runtime, as fmt checks format strings at compile time otherwise.
  const std::string hubText =
      "HTTP {}: the hub refused access; the model may be gated or private (set HF_TOKEN)";
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {"huggingface://gated", fmt::format(fmt::runtime(hubText), 401)},
      {"huggingface://private", fmt::format(fmt::runtime(hubText), 403)},
      {"huggingface://missing", "HTTP 404"},
      // Only the hub's own answer speaks for the hub.
      {"huggingface://expired", "HTTP 403"},
      {other.url("/f"), "HTTP 401"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    forget();
    auto mgr = makeManager(json{{"r", resource("r.bin", "x", c.url)}}, options());
    ASSERT_TRUE(mgr);
    auto r = downloadResource(*mgr, Context(), "r");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
    // The whole record is compared: the stored error must be the same text the caller received,
    // and the numeric fields must be zero.
    EXPECT_EQ(mgr->state().getResource("r"), (DownloadState{kStatusFailed, 0, 0, 0, 0, c.error}));
  }
}

TEST_F(Remote, RetryAfterSetsThePauseBeforeTheNextAttempt) {
  const std::string body = test::patternBody(2000);
  // Pause is the text expected in the log. A readable Retry-After on 429 or 503 replaces the
  // configured pause but is cut to the cap: 3600 seconds with a 40ms cap gives 40ms. A date in the
  // past gives 0s. Without a header, with an unreadable one, or on a 500, the configured 1ms
  // applies.
  struct Case {
    const char* name;
    int status;
    std::optional<std::string> retryAfter;
    Clock::duration cap;
    const char* pause;
  } cases[] = {
      {"seconds", 429, "1", 60s, "1s"},
      {"seconds above the cap", 503, "3600", 40ms, "40ms"},
      {"date above the cap", 429, "Fri, 01 Jan 2100 00:00:00 GMT", 40ms, "40ms"},
      {"date already past", 429, "Sun, 06 Nov 1994 08:49:37 GMT", 60s, "0s"},
      {"no Retry-After", 429, std::nullopt, 60s, "1ms"},
      {"unreadable Retry-After", 503, "soon", 60s, "1ms"},
      {"status that asks for nothing", 500, "3600", 60s, "1ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget();
    // A capture of its own for each case, so that the counts of exactly one below are not raised
    // by lines from earlier cases.
    LogCapture caseLogs;
    TestHttpServer srv;
    // Only the first request is refused; the second gets the body. That is why each case ends
    // completed after exactly two requests.
    Behavior busy{.status = c.status, .statusTimes = 1};
    if (c.retryAfter) busy.headers = {{"Retry-After", *c.retryAfter}};
    srv.addBody("/f", body, busy);
    Options o = options();
    o.retryAfterCap = c.cap;
    auto mgr = makeManager(json{{"r", resource("r.bin", body, srv.url("/f"))}}, o);
    ASSERT_TRUE(mgr);

    auto r = downloadResource(*mgr, Context(), "r");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(srv.requestCount("/f"), 2);
    EXPECT_EQ(caseLogs.count(fmt::format("[Download] r URL 1 attempt 1 failed: HTTP {}", c.status)), 1);
    EXPECT_EQ(caseLogs.count(fmt::format("[Download] r retry 1/3 after {}...", c.pause)), 1);
    EXPECT_EQ(mgr->state().getResource("r")->Status, kStatusCompleted);
  }
}

TEST_F(Remote, CancelEndsTheAskedPauseAtOnce) {
  TestHttpServer srv;
  srv.setBehavior("/f", {.status = 429, .headers = {{"Retry-After", "3600"}}});
  Options o = options();
  // The requested 3600 seconds are cut to ten minutes, still far longer than kLimit, so a run that
  // ends within the limit cannot have sat out the pause.
  o.retryAfterCap = 10min;
  auto mgr = makeManager(json{{"r", resource("r.bin", "x", srv.url("/f"))}}, o);
  ASSERT_TRUE(mgr);
  auto [ctx, cancel] = withCancel(Context());

  // The download blocks during its pause, so it runs on another thread while this one cancels. The
  // lambda holds its own copy of the context.
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return downloadResource(*mgr, ctx, "r"); });
  // Waiting for this line makes sure the first attempt has already been refused, so the cancel
  // meets the pause and not the request.
  ASSERT_TRUE(test::eventually([&] { return logs.count("[Download] r retry 1/3 after 10m0s...") == 1; }));
  cancel();
  ASSERT_EQ(run.wait_for(kLimit), std::future_status::ready);

  auto r = run.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrorCode::canceled));
  EXPECT_EQ(srv.requestCount("/f"), 1);
  // A cancelled resource stays in the downloading state with no error text, unlike a refused one,
  // which is recorded as failed.
  EXPECT_EQ(mgr->state().getResource("r"), (DownloadState{kStatusDownloading, 0, 0, 1, 0, ""}));
}

}  // namespace
}  // namespace vl::download
