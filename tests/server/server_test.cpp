// The Server as a whole: assembly, the manifest route, the request guards,
// start and stop.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/ports.hpp"
#endif

#include "http/http_test_client.hpp"
#include "server/server_fixture.hpp"

namespace vl::server {
namespace {

using namespace std::chrono_literals;
using test::ServerFixture;
using test::TestClient;

constexpr std::string_view kServedManifest =
    R"({"version":"1.5.0","timestamp":"2024-01-01T00:00:00Z","app_version":"1.0.0",)"
    R"("resources":{"model":{"id":"m","name":{"en":"Model","zh":"","ja":""},)"
    R"("description":{"en":"","zh":"","ja":""},"category":"","priority":"","version":"",)"
    R"("size":10,"urls":[{"url":"https://a.example/b?x=1\u0026y=\u003c2\u003e","source":"s",)"
    R"("region":"","headers":null}],"sha256":"ab","chunk_sha256":null,"chunk_size":0,)"
    R"("target_path":"","extract":true,"extract_format":"","depends_on":["base"],"tags":null,)"
    R"("platform":null,"gpu_required":false,"min_vram_gb":0,"post_install":"",)"
    R"("patch":{"base_version":"1","patch_url":"","patch_sha256":"","patch_size":5,)"
    R"("algorithm":""}}}})"
    "\n";

TEST(ServerManifest, ServesTheLoadedFullView) {
  ServerFixture f;
  ASSERT_TRUE(f.start());
  // Later edits of the file are not seen.
  test::writeFile(f.dir / "manifest.json", "{}");
  TestClient c(f.port);
  // The file now holds {}, so a query string that triggered a reload would show up as a different
  // body.
  for (const char* target : {"/api/manifest", "/api/manifest?fresh=1"}) {
    SCOPED_TRACE(target);
    for (const char* method : {"GET", "POST"}) {
      auto r = c.request(method, target);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->header("Content-Type"), "application/json");
      EXPECT_EQ(r->header("Content-Length"), std::to_string(kServedManifest.size()));
      EXPECT_EQ(r->body, kServedManifest);
    }
  }
}

TEST(ServerManifest, EmptyManifestServesNullResources) {
  ServerFixture f;
  // Replaces the manifest written by the fixture's constructor. It has to happen before start(),
  // because Server::New is what loads the file.
  test::writeFile(f.dir / "manifest.json", "{}");
  ASSERT_TRUE(f.start());
  auto r = test::httpRequest(f.port, "GET", "/api/manifest");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"version\":\"\",\"timestamp\":\"\",\"app_version\":\"\",\"resources\":null}\n");
}

TEST(ServerNew, ManifestFailuresAreWrapped) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
  } cases[] = {{"missing", nullptr}, {"not json", "{oops"}, {"wrong type", R"({"version":1})"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh directory per case, so that "missing" cannot find a file left by another case.
    test::TempDir dir;
    config::Config cfg;
    cfg.AppRoot = dir.path().string();
    cfg.ManifestPath = (dir / "manifest.json").string();
    if (tc.content) test::writeFile(dir / "manifest.json", tc.content);
    auto s = Server::New(cfg);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with("failed to load manifest: ")) << s.error().message();
    ASSERT_NE(s.error().cause(), nullptr);
    // The outer message is exactly the prefix plus the cause's own message, so neither text may be
    // lost or repeated.
    EXPECT_EQ(s.error().message(), "failed to load manifest: " + s.error().cause()->message());
  }
}

TEST(ServerLifecycle, StartReturnsCleanlyAfterStop) {
  ServerFixture f;
  ASSERT_TRUE(f.start());
  // This client completes a request and then stays open across the stop, so the stop has to deal
  // with a connection that has nothing in progress.
  TestClient idle(f.port);
  ASSERT_TRUE(idle.request("GET", "/api/manifest"));
  f.stop();
  // stop() has joined the thread that ran Start, so startResult can be read here without a race.
  EXPECT_TRUE(f.ended.fired());
  EXPECT_TRUE(f.startResult) << f.startResult.error().message();
  EXPECT_TRUE(idle.closedByPeer());
  EXPECT_FALSE(test::httpRequest(f.port, "GET", "/api/manifest"));
  f.srv->Stop();  // a second Stop is harmless
}

TEST(ServerLifecycle, StopBeforeStart) {
  ServerFixture f;
  // The fixture only lends its configuration; its own srv stays null, so its destructor has
  // nothing to stop. The port is 0 and the options are the defaults, a pair that makes Start fail
  // in ListenerFailuresReturnFromStart. Success below therefore shows that the earlier Stop is
  // honoured before the port is judged.
  auto s = Server::New(f.cfg);
  ASSERT_TRUE(s);
  (*s)->Stop();
  auto r = (*s)->Start();
  EXPECT_TRUE(r);
  EXPECT_FALSE((*s)->listening().fired());
}

TEST(ServerLifecycle, ListenerFailuresReturnFromStart) {
  ServerFixture holder;
  ASSERT_TRUE(holder.start());

  struct Case {
    const char* name;
    // Wide enough to carry the bad values unchanged: in 16 bits, 65536 would become 0 and -1 would
    // become 65535.
    std::int64_t port;
    const char* address;
    // True only for the bad address, so that port 0 is allowed there and the address alone can be
    // the reason for the failure.
    bool ephemeralAllowed;
  } cases[] = {
      {"port in use", holder.port, "", false},
      {"port in use on an explicit address", holder.port, "127.0.0.1", false},
      {"port above range", 65536, "", false},
      {"negative port", -1, "", false},
      {"port 0 in production", 0, "", false},
      {"bad listen address", 0, "not-an-ip", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServerFixture f;
    f.cfg.Port = tc.port;
    f.cfg.ListenAddress = tc.address;
    Options o;
    o.allowEphemeralPort = tc.ephemeralAllowed;
    auto s = Server::New(f.cfg, o);
    // New accepts every one of these settings; the failure has to come from Start. Start runs on
    // the test's own thread, so it must return by itself.
    ASSERT_TRUE(s);
    auto r = (*s)->Start();
    EXPECT_FALSE(r);
    EXPECT_FALSE((*s)->listening().fired());
  }
  // The first server still answers.
  auto r = test::httpRequest(holder.port, "GET", "/api/manifest");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

#ifndef _WIN32
// A port the system refuses (here one below 1024, on a thread without the
// right to bind it) is reported with how to choose another.
TEST(ServerLifecycle, ARefusedPortSaysHowToChooseAnother) {
  int port = 0;
  // Takes the highest port from 1023 down to 901 that has no holder, so that a refusal is about
  // rights and not about a port in use. If 1023 is held and 1022 is free, port becomes 1022; 0
  // means none was found.
  for (int p = 1023; p > 900 && port == 0; --p)
    if (!platform::portHolder(p)) port = p;
  ASSERT_NE(port, 0);
  Result<void> r;
  // Capabilities belong to a thread: only this one loses the right.
  std::thread t([&] {
    // Pid 0 means the calling thread. Version 3 of the interface passes the sets as two 32-bit
    // halves, hence the array of two.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) == 0) {
      // CAP_NET_BIND_SERVICE is 10, so its bit lies in the first half. Clearing it in the
      // effective set is enough for a bind to be refused, and nothing needs restoring since the
      // thread ends after the test.
      data[0].effective &= ~(1u << CAP_NET_BIND_SERVICE);
      syscall(SYS_capset, &header, data);
    }
    ServerFixture f;
    f.cfg.Port = port;
    auto s = Server::New(f.cfg);
    if (!s) {
      // An ASSERT here would only leave the lambda, so the error is handed out through r and
      // judged after the join.
      r = fail(s.error());
      return;
    }
    r = (*s)->Start();
  });
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorCode::access_denied)) << r.error().message();
  EXPECT_NE(r.error().message().find("(ports below 1024 need elevated privileges); choose another "
                                     "port with LAUNCHER_PORT or \"port\" in config/settings.json"),
            std::string::npos)
      << r.error().message();
}
#endif

TEST(ServerLifecycle, StopDuringAStalledTransferWaitsOnlyUpToTheLimit) {
  ServerFixture f;
  // Far more than the socket buffers hold, so the send stays in progress
  // while the client reads nothing.
  test::writeFile(f.dir / "ui" / "huge.bin", std::string(48 << 20, 'z'));
  Options o;
  // Bounds how long Stop lets the unfinished send hold it up; the 10 s wait below leaves ample
  // margin over these 200 ms.
  o.shutdownTimeout = 200ms;
  ASSERT_TRUE(f.start(o));
  TestClient c(f.port);
  ASSERT_TRUE(c.sendOnly("GET /huge.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // Let the server fill the buffers and block in its send.
  std::this_thread::sleep_for(200ms);
  // Calls the server's Stop and not f.stop(), whose join has no time limit; waiting on ended turns
  // a hang into a reported failure.
  f.srv->Stop();
  ASSERT_TRUE(f.ended.waitFor(10s));
  EXPECT_TRUE(f.startResult);
  // The abandoned transfer was cut short.
  auto r = c.readResponse();
  // Either an error or a short body will do, since the cut may come at any point; only the full
  // 50,331,648 bytes would mean that the transfer was completed.
  EXPECT_FALSE(r && r->body.size() == (48u << 20));
}

TEST(ServerLifecycle, ListensOnLoopbackByDefault) {
  ServerFixture f;
  ASSERT_TRUE(f.start());
  auto r = test::httpRequest(f.port, "GET", "/api/manifest");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(ServerGuards, HostHeader) {
  ServerFixture f;
  ASSERT_TRUE(f.start());
  const std::string port = std::to_string(f.port);
  // The rule behind the table: IP literals pass with or without a port, even one that is not this
  // machine's, as do localhost in any letter case and the names in cfg.AllowedHosts. Other names
  // are refused, because a web page whose name resolves to this machine still sends its own name
  // in Host. The last cases show that the whole value counts: a good prefix, brackets around a
  // name or a stray character after the port do not pass.
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + port, 200},
      {"127.0.0.1", 200},
      {"localhost:" + port, 200},
      {"LocalHost", 200},
      {"[::1]:" + port, 200},
      {"[::1]", 200},
      {"192.168.1.20:" + port, 200},
      {"allowed.test:" + port, 200},
      {"", 200},  // no Host at all: not a browser
      {"evil.example:" + port, 403},
      {"evil.example", 403},
      {"127.0.0.1.evil.example", 403},
      {"localhost.evil.example:" + port, 403},
      {"[evil.example]:" + port, 403},
      {"localhost:" + port + "x", 403},
  };
  TestClient c(f.port);
  for (const auto& tc : cases) {
    SCOPED_TRACE("Host: " + tc.host);
    auto r = c.request("GET", "/api/manifest", {{"Host", tc.host}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, tc.status);
    if (tc.status == 403) {
      EXPECT_EQ(r->body, "Forbidden host\n");
      EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST(ServerGuards, OriginOfPosts) {
  ServerFixture f;
  ASSERT_TRUE(f.start());
  const std::string self = "127.0.0.1:" + std::to_string(f.port);
  struct Case {
    const char* method;
    std::string origin;  // empty: no header
    int status;
  } cases[] = {
      {"POST", "", 200},
      {"POST", "http://" + self, 200},
      {"POST", "HTTP://" + self, 200},
      {"POST", "http://localhost:3000", 200},
      {"POST", "http://LOCALHOST:3001", 200},
      {"POST", "http://evil.example", 403},
      {"POST", "http://127.0.0.1:1", 403},
      {"POST", "http://localhost:3000.evil.example", 403},
      {"POST", "null", 403},
      {"GET", "http://evil.example", 200},  // reads are left to CORS
  };
  TestClient c(f.port);
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " Origin: " + tc.origin);
    test::HeaderList h;
    // Leaves the header out altogether for the empty case, which differs from sending an empty
    // one.
    if (!tc.origin.empty()) h.emplace_back("Origin", tc.origin);
    auto r = c.request(tc.method, "/api/manifest", h);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, tc.status);
    if (tc.status == 403) {
      EXPECT_EQ(r->body, "Forbidden origin\n");
    }
  }
}

// Without a ui/ directory every path outside the API is missing.
TEST(StaticFilesWithoutUI, EveryNonAPIPathIs404) {
  test::ServerFixture f;
  ASSERT_TRUE(f.start());
  // The trailing slash matters: "/api/manifest/" is not the manifest route and ends in the same
  // 404 as the others.
  for (const char* t : {"/", "/index.html", "/x/y", "/api/manifest/"}) {
    SCOPED_TRACE(t);
    auto r = test::httpRequest(f.port, "GET", t);
    ASSERT_TRUE(r);
    // The string_view makes this compare the text; two const char* would compare addresses.
    if (std::string_view(t) == "/index.html") {
      EXPECT_EQ(r->status, 301);  // redirected before the lookup
      continue;
    }
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "404 page not found\n");
  }
  // The API must keep working when there are no pages to serve.
  auto api = test::httpRequest(f.port, "GET", "/api/manifest");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 200);
}

}  // namespace
}  // namespace vl::server
