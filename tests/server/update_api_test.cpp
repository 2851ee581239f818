// The update API over a real server and a local feed host. A successful
// apply would end this process, so here the apply itself always fails
// (no executable to back up); the real launcher's end-to-end run is in
// update_restart_test.cpp.

#include <string>
#include <thread>

#include "api_fixture.hpp"
#include "common/version.hpp"
#include "platform/detach.hpp"
#include "release/keys.hpp"
#include "updater/signature.hpp"

namespace vl::test {
namespace {

class UpdateApiTest : public ApiFixture, public ::testing::Test {
 protected:
  void SetUp() override { cfg.UpdateFeedURL = feed.url("/version.json"); }

  // Serves a feed naming `version`, with "/launcher" as its full build.
  void serveFeed(const std::string& version, const std::string& build, Behavior b = {},
                 const std::string& checksum = "") {
    feed.addBody("/launcher", build, b);
    feed.addBody("/version.json",
                 fmt::format(R"({{"version":"{}","download_url":"{}","checksum":"{}"}})", version,
                             feed.url("/launcher"), checksum.empty() ? sha256Hex(build) : checksum));
  }

  bool start(const fs::path& exe = {}) {
    server::Options o = fastOptions();
    o.updater.executablePath = exe.empty() ? dir / "no-launcher-here" : exe;
    o.updater.searchPath = "";
    o.updateApplyDelay = 10ms;
    return ApiFixture::start(o);
  }

  Result<TestResponse> apply() { return post("/api/update/apply", ""); }

  // A build of `version` that runs here: it answers "version" as the
  // launcher does (the apply checks that before anything moves).
  static std::string standIn(const std::string& version, std::size_t size = 20000) {
    return test::launcherStandIn(version, size);
  }

  TestHttpServer feed;
};

TEST_F(UpdateApiTest, CheckAnswers) {
  ASSERT_TRUE(start());
  struct Case {
    const char* name;
    std::string feedBody;
    Behavior behavior;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"current", fmt::format(R"({{"version":"{}"}})", kVersion), {}, 200,
       R"({"message":"Current version is up to date","update_available":false})"
       "\n"},
      {"newer, without notes or date", R"({"version":"1.2.0","download_url":"http://h/l","checksum":"c"})",
       {}, 200,
       R"({"download_url":"http://h/l","force_update":false,"release_notes":"",)"
       R"("update_available":true,"updated_at":"0001-01-01T00:00:00Z","version":"1.2.0"})"
       "\n"},
      {"full record",
       R"({"version":"2.0.0","download_url":"http://h/l","release_notes":"Notes <b>",)"
       R"("force_update":true,"updated_at":"2026-03-01T10:00:00+01:00","delta_update":{"patch_url":"x"}})",
       {}, 200,
       R"({"download_url":"http://h/l","force_update":true,"release_notes":"Notes \u003cb\u003e",)"
       R"("update_available":true,"updated_at":"2026-03-01T10:00:00+01:00","version":"2.0.0"})"
       "\n"},
      {"feed missing", "", {.status = 404}, 500,
       "Update check failed: version check failed: HTTP 404\n"},
      {"no version", R"({"download_url":"http://h/l","checksum":"c"})", {}, 500,
       "Update check failed: failed to decode version info: no version\n"},
      {"empty version", R"({"version":"","download_url":"http://h/l"})", {}, 500,
       "Update check failed: failed to decode version info: no version\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    feed.addBody("/version.json", c.feedBody, c.behavior);
    for (const char* method : {"GET", "POST"}) {
      auto r = httpRequest(port, method, "/api/update/check");
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->body, c.body);
    }
  }
}

TEST_F(UpdateApiTest, ApplyRefusals) {
  ASSERT_TRUE(start());
  const std::string build = standIn("1.1.0");
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string method;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", [&] { serveFeed("1.1.0", build); }, "GET", 405, "Method not allowed\n"},
      {"current", [&] { serveFeed(kVersion, build); }, "POST", 400, "No update available\n"},
      {"feed missing", [&] { feed.setBehavior("/version.json", {.status = 503}); }, "POST", 500,
       "Update check failed: version check failed: HTTP 503\n"},
      {"checksum differs", [&] { serveFeed("1.1.0", build, {}, std::string(64, 'f')); }, "POST",
       500,
       fmt::format("Download failed: SHA256 mismatch: expected {}, got {}\n", std::string(64, 'f'),
                   sha256Hex(build))},
      {"build missing", [&] { serveFeed("1.1.0", build, {.status = 404}); }, "POST", 500,
       "Download failed: download failed: HTTP 404\n"},
      {"no version", [&] { feed.addBody("/version.json", R"({"version":""})"); }, "POST", 500,
       "Update check failed: failed to decode version info: no version\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    int feedBefore = feed.requestCount("/version.json");
    auto r = httpRequest(port, c.method, "/api/update/apply");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(feed.requestCount("/version.json"), feedBefore + (c.method == "GET" ? 0 : 1));
  }
}

// The backup and the script are made before the answer: when they cannot
// be, apply answers the failure (the page is not left at "applying"), and
// the launcher runs on; the next apply may try again.
// What the system says when a folder is opened for writing.
#ifdef _WIN32
constexpr const char* kOpenFolder = "Permission denied";
#else
constexpr const char* kOpenFolder = "Is a directory";
#endif

TEST_F(UpdateApiTest, ApplyThatCannotMakeTheBackupAnswersWhy) {
  const fs::path exe = dir / "velloran-launcher";
  writeFile(exe, "the running build");
  fs::create_directories(dir / "velloran-launcher.backup");  // where the backup must go
  struct Case {
    const char* name;
    fs::path exe;
    std::string reason;
  };
  const Case cases[] = {
      {"no executable", dir / "no-launcher-here",
       fmt::format("failed to create backup: open {}: No such file or directory", (dir / "no-launcher-here").string())},
      {"a folder where the backup goes", exe,
       fmt::format("failed to create backup: open {}: {}", (dir / "velloran-launcher.backup").string(),
                   kOpenFolder)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ASSERT_TRUE(start(c.exe));
    serveFeed("1.1.0", standIn("1.1.0"));
    for (int i = 0; i < 2; ++i) {
      auto r = apply();
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, 500);
      EXPECT_EQ(r->body, "Update apply failed: " + c.reason + "\n");
    }
    EXPECT_EQ(log.count("Update apply failed: " + c.reason), 2);
    auto status = get("/api/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
    stop();
  }
}

// After the update script put this launcher back, the check says which
// version it was and why, so the page can tell the user.
TEST_F(UpdateApiTest, CheckTellsOfARollback) {
  writeFile(dir / "temp" / "update-rolled-back.txt",
            "1.1.0\nthe new launcher did not answer at http://127.0.0.1:9900/api/launcher within 30 s\n");
  ASSERT_TRUE(start());
  feed.addBody("/version.json", fmt::format(R"({{"version":"{}"}})", kVersion));
  auto r = httpRequest(port, "GET", "/api/update/check");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body,
            R"({"message":"Current version is up to date","rolled_back":{"reason":"the new launcher did not )"
            R"(answer at http://127.0.0.1:9900/api/launcher within 30 s","version":"1.1.0"},"update_available":false})"
            "\n");
}

// Who answers on the port: this process and its version.
TEST_F(UpdateApiTest, LauncherSaysWhoItIs) {
  ASSERT_TRUE(start());
  auto r = httpRequest(port, "GET", "/api/launcher");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, fmt::format(R"({{"pid":{},"version":"{}"}})", platform::currentProcessId(), kVersion) + "\n");
}

TEST_F(UpdateApiTest, SecondApplyDuringDownloadIsRefused) {
  LogCapture log;
  ASSERT_TRUE(start());
  Behavior slow{.stallAfter = 5000};
  serveFeed("1.1.0", standIn("1.1.0", 50000), slow);
  Result<TestResponse> first;
  std::thread t([&] { first = apply(); });
  ASSERT_TRUE(eventually([&] { return feed.requestCount("/launcher") == 1; }));
  const int feedSeen = feed.requestCount("/version.json");

  auto second = apply();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->status, 409);
  EXPECT_EQ(second->body, "Update already in progress\n");
  EXPECT_EQ(feed.requestCount("/version.json"), feedSeen);  // nothing fetched for it
  EXPECT_EQ(feed.requestCount("/launcher"), 1);

  slow.release.fire();
  t.join();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->status, 500);
  EXPECT_TRUE(first->body.starts_with("Update apply failed: failed to create backup: ")) << first->body;
  EXPECT_TRUE(log.contains("Update apply failed: "));
}

// With a public key, an older signed release is still reported by the
// check (any other version is an update), with a message saying apply
// will refuse it; apply refuses it before downloading anything.
TEST_F(UpdateApiTest, OlderSignedReleaseIsNeverInstalled) {
  auto key = release::SigningKey::generate();
  ASSERT_TRUE(key);
  cfg.UpdatePublicKey = key->publicKeyBase64();
  ASSERT_TRUE(start());
  const std::string build = standIn("0.0.1");
  feed.addBody("/launcher", build);
  auto doc = json::parse(fmt::format(
      R"({{"version":"0.0.1","platform":"{}","download_url":"{}","checksum":"{}","size":{}}})",
      updater::kPlatform, feed.url("/launcher"), sha256Hex(build), build.size()));
  ASSERT_TRUE(doc);
  auto signedText = updater::signedFeedText(*doc);
  ASSERT_TRUE(signedText);
  (*doc)["signature"] = *key->sign(*signedText);
  feed.addBody("/version.json", doc->dump());
  const std::string refusal = fmt::format("refusing to go back from {} to 0.0.1", kVersion);

  auto checked = httpRequest(port, "GET", "/api/update/check");
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->status, 200);
  auto body = json::parse(checked->body);
  ASSERT_TRUE(body) << checked->body;
  EXPECT_EQ((*body)["update_available"], true);
  EXPECT_EQ((*body)["version"], "0.0.1");
  EXPECT_EQ((*body)["message"], refusal);

  auto applied = apply();
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->status, 400);
  EXPECT_EQ(applied->body, refusal + "\n");
  EXPECT_EQ(feed.requestCount("/launcher"), 0);
}

}  // namespace
}  // namespace vl::test
