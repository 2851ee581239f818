// The download API and the real launcher when a run cannot end normally:
// killed while unpacking, files deleted behind a "completed" record, and
// dependencies that fail.

#include <signal.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/api_fixture.hpp"
#include "support/launcher_process.hpp"
#include "support/zip_writer.hpp"

namespace vl::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ApiFixture;
using test::Behavior;
using test::eventually;
using test::patternBody;

// Compared as a whole string, so key order, spacing and the closing newline all count.
constexpr std::string_view kCompletedBody =
    "{\"message\":\"Resource downloaded successfully\",\"status\":\"completed\",\"sync\":true}\n";

TEST(IntegrityApi, OnDemandDownloadsAgainWhenTheFilesOfACompletedRecordAreGone) {
  ApiFixture f;
  const std::string body = patternBody(3000);
  f.files.addBody("/m.bin", body);
  f.manifest({{.key = "m", .urls = {f.files.url("/m.bin")}, .body = body}});
  // Written before the start, so that the server finds a record claiming all 3000 bytes while
  // nothing has been put at the target path.
  test::writeFile(f.dir / "state.json",
                  R"({"resources":{"m":{"status":"completed","progress_percent":100,)"
                  R"("downloaded_bytes":3000,"total_bytes":3000,"speed_bps":0}}})");
  ASSERT_TRUE(f.start());

  auto r = f.post("/api/download/on-demand", R"({"resource_id":"m","sync":true})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, kCompletedBody);
  // Exactly one request: the record alone did not satisfy the call, and the file was not fetched
  // twice.
  EXPECT_EQ(f.files.requestCount("/m.bin"), 1);
  EXPECT_EQ(test::readFile(f.fileOf("m")), body);
}

TEST(IntegrityApi, SyncAnswerCarriesWhyADependencyFailed) {
  ApiFixture f;
  const std::string body = patternBody(100);
  f.files.addBody("/ok.bin", body);
  f.files.addBody("/gone.bin", body, Behavior{.status = 404});
  // "app" and "orphan" point at a URL that works, so their failure can only come from the
  // dependency: "base" answers 404, and "ghost" has no entry in the manifest.
  f.manifest({{.key = "base", .urls = {f.files.url("/gone.bin")}, .body = body},
              {.key = "app", .urls = {f.files.url("/ok.bin")}, .body = body, .dependsOn = {"base"}},
              {.key = "orphan", .urls = {f.files.url("/ok.bin")}, .body = body, .dependsOn = {"ghost"}}});
  ASSERT_TRUE(f.start());

  struct Case {
    const char* id;
    const char* answer;
  } cases[] = {
      {"app", "Download failed: dependency base failed: HTTP 404\n"},
      {"orphan", "Download failed: dependency not found: ghost\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = f.post("/api/download/on-demand", fmt::format(R"({{"resource_id":"{}","sync":true}})", c.id));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, c.answer);
    EXPECT_EQ(f.statusOf(c.id), "failed");
  }
  // Both dependents share this URL; zero requests show that neither was fetched once its
  // dependency had failed.
  EXPECT_EQ(f.files.requestCount("/ok.bin"), 0);
}

// A missing or unreadable file counts as 0 bytes, so a size comparison fails instead of throwing.
std::uint64_t fileSize(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// The status of a resource in the state file, "" without a record.
std::string recordedStatus(const fs::path& stateFile, const std::string& id) {
  // Parsing without exceptions gives a discarded value for text that is not valid JSON, which then
  // reads as "no record", so a polling caller simply tries again.
  auto j = nlohmann::json::parse(test::readFile(stateFile), nullptr, false);
  if (j.is_discarded() || !j["resources"].contains(id)) return "";
  return j["resources"][id].value("status", "");
}

TEST(IntegrityRestart, KilledWhileUnpackingCompletesWithoutANewDownload) {
  test::TempDir root;
  test::TempDir logs;
  test::TempDir scratch;
  // Large and stored, so that unpacking takes a while.
  std::vector<test::ZipEntry> entries;
  // Twelve parts of 8 MiB make 96 MiB to unpack; the second argument, 100 to 111, differs for each
  // part.
  for (int i = 0; i < 12; ++i) {
    entries.push_back({fmt::format("data/part{}.bin", i), patternBody(8 << 20, 100 + i), {}});
  }
  test::writeStoredZip(scratch / "pack.zip", entries);
  // The manifest's size and hash come from these same bytes, so they match what the file server
  // sends.
  const std::string zip = test::readFile(scratch / "pack.zip");
  test::TestHttpServer files;
  files.addFile("/pack.zip", scratch / "pack.zip");

  fs::copy_file(VL_LAUNCHER_EXE, root / "velloran-launcher");
  const int port = test::freePort();
  test::writeFile(root / "config" / "settings.json", fmt::format(R"({{"port": {}}})", port));
  nlohmann::json pack = {{"size", zip.size()},
                         {"urls", {{{"url", files.url("/pack.zip")}, {"source", "mirror"}}}},
                         {"sha256", test::sha256Hex(zip)},
                         {"target_path", "packs/pack"},
                         {"extract", true},
                         {"extract_format", "zip"},
                         {"priority", "blocking"}};
  test::writeFile(root / "manifest.json",
                  nlohmann::json{{"version", "1"}, {"resources", {{"pack", pack}}}}.dump());
  const fs::path unpacked = root / "packs" / "pack";
  const fs::path archive = root / "packs" / "pack.tmp";
  auto logText = [&] {
    return test::readFile(logs / "stdout.txt") + test::readFile(logs / "stderr.txt");
  };
  // Repeats the POST until it gets a 200, since the launcher may not be listening yet right after
  // it is started.
  auto postStart = [&] {
    return eventually([&] {
      auto r = test::httpRequest(static_cast<std::uint16_t>(port), "POST", "/api/download/start", {}, "");
      return r && r->status == 200;
    });
  };

  {
    // The block ends this process object's life before the second launcher starts on the same root
    // and port.
    test::LauncherProcess first(root / "velloran-launcher", {}, logs.path(), {"BROWSER=/bin/true"}, true);
    ASSERT_TRUE(first.running());
    ASSERT_TRUE(postStart()) << logText();
    // The target folder appears when unpacking begins.
    ASSERT_TRUE(eventually(
        [&] {
          // Returns as soon as the folder is seen, without sleeping, so the kill lands early in
          // the unpacking.
          if (fs::exists(unpacked)) return true;
          std::this_thread::sleep_for(200us);
          return false;
        },
        60s))
        << logText();
    // SIGKILL cannot be caught, so the launcher gets no chance to clean up or save its state.
    first.kill(SIGKILL);
  }
  ASSERT_NE(recordedStatus(root / "state.json", "pack"), "completed")
      << "the launcher finished unpacking before it was killed\n"
      << logText();
  // The full archive must still be there, or the second run would have a reason to download.
  ASSERT_EQ(fileSize(archive), zip.size());
  const auto firstRunRequests = files.requests("/pack.zip").size();

  test::LauncherProcess second(root / "velloran-launcher", {}, logs.path(), {"BROWSER=/bin/true"}, true);
  ASSERT_TRUE(second.running());
  ASSERT_TRUE(postStart()) << logText();
  std::string status;
  // Stops on "failed" too, so that a failure is reported at once instead of after 60 seconds; the
  // status is kept for the check below.
  ASSERT_TRUE(eventually([&] {
    status = recordedStatus(root / "state.json", "pack");
    return status == "completed" || status == "failed";
  }, 60s)) << logText();
  second.kill(SIGINT);

  ASSERT_EQ(status, "completed") << logText();
  // The first and last parts stand for the rest. Entries are named "data/part0.bin" but are looked
  // up as "part0.bin": the archive's single top folder is dropped. Comparing inside EXPECT_TRUE
  // keeps 8 MiB of bytes out of a failure message.
  for (int i : {0, 11}) {
    EXPECT_TRUE(test::readFile(unpacked / fmt::format("part{}.bin", i)) == entries[i].content) << i;
  }
  // The archive is gone once its contents are in place.
  EXPECT_FALSE(fs::exists(archive));
  // The whole archive was on disk with no ranges recorded as missing: the
  // second run asked for nothing.
  EXPECT_EQ(files.requests("/pack.zip").size(), firstRunRequests);
}

}  // namespace
}  // namespace vl::server
