// The version feed, full and delta downloads, verification and signatures,
// against the local test HTTP server with the real bsdiff and bspatch.

#include <openssl/evp.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/child.hpp"
#include "platform/platform.hpp"
#include "updater/delta.hpp"
#include "updater/signature.hpp"
#include "updater_fixture.hpp"

namespace vl::updater::testing {
namespace {

using test::patternBody;
using test::readFile;
using test::writeFile;

// ---- Version feed ----

std::string padded(std::string text, std::size_t size) {
  text.resize(size, ' ');
  return text;
}

TEST_F(UpdaterTest, FeedReadingRules) {
  struct Case {
    const char* name;
    std::string body;
    std::function<void(const Result<std::optional<VersionInfo>>&)> check;
  };
  auto decodeError = [](const Result<std::optional<VersionInfo>>& r) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(startsWith(r.error().message(), "failed to decode version info: "));
  };
  const Case cases[] = {
      {"same version", R"({"version":"1.0.0"})",
       [](auto& r) {
         ASSERT_TRUE(r) << r.error().message();
         EXPECT_FALSE(*r);
       }},
      {"lower version is still an update",
       R"({"version":"0.9.0","download_url":"http://x/l","force_update":true,
           "updated_at":"2026-03-01T10:00:00+02:00","build_time":"b","unknown":[1,2]})",
       [](auto& r) {
         ASSERT_TRUE(r && *r) << (r ? "no update" : r.error().message());
         const VersionInfo& v = **r;
         EXPECT_EQ(v.Version, "0.9.0");
         EXPECT_EQ(v.DownloadURL, "http://x/l");
         EXPECT_TRUE(v.ForceUpdate);
         EXPECT_EQ(json::formatRFC3339(v.UpdatedAt), "2026-03-01T10:00:00+02:00");
         EXPECT_FALSE(v.DeltaUpdate);
       }},
      {"keys in capitals",
       R"({"VERSION":"2.0.0","DOWNLOAD_URL":"http://x/l","Release_Notes":"n",
           "DELTA_UPDATE":{"PATCH_SIZE":30,"Full_Size":200}})",
       [](auto& r) {
         ASSERT_TRUE(r && *r);
         EXPECT_EQ((*r)->Version, "2.0.0");
         EXPECT_EQ((*r)->DownloadURL, "http://x/l");
         EXPECT_EQ((*r)->ReleaseNotes, "n");
         ASSERT_TRUE((*r)->DeltaUpdate);
         EXPECT_EQ((*r)->DeltaUpdate->PatchSize, 30);
         EXPECT_EQ((*r)->DeltaUpdate->FullSize, 200);
       }},
      {"nulls count as missing, only the first value is read",
       R"({"version":"2.0.0","updated_at":null,"delta_update":null} trailing {not json)",
       [](auto& r) {
         ASSERT_TRUE(r && *r) << (r ? "no update" : r.error().message());
         EXPECT_TRUE((*r)->UpdatedAt.zero);
         EXPECT_FALSE((*r)->DeltaUpdate);
       }},
      {"not JSON", "<html>maintenance</html>", decodeError},
      {"bare date", R"({"version":"2.0.0","updated_at":"2026-03-01"})", decodeError},
      {"fractional size", R"({"version":"2.0.0","delta_update":{"patch_size":1.5}})", decodeError},
      {"exponent size", R"({"version":"2.0.0","delta_update":{"full_size":1e3}})", decodeError},
      {"wrong type", R"({"version":"2.0.0","force_update":"yes"})", decodeError},
      {"empty body", "", decodeError},
      // The feed is read up to 1 MiB and no further.
      {"1 MiB", padded(R"({"version":"2.0.0"})", 1 << 20),
       [](auto& r) { ASSERT_TRUE(r && *r) << (r ? "no update" : r.error().message()); }},
      {"one byte more", padded(R"({"version":"2.0.0"})", (1 << 20) + 1),
       [](auto& r) {
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().message(), "version info too large");
       }},
  };
  auto u = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.addBody("/version.json", c.body);
    c.check(u->CheckUpdate());
  }
}

TEST_F(UpdaterTest, FeedTransportAndStatusErrors) {
  srv.addBody("/version.json", "{}", {.status = 404});
  auto r = make()->CheckUpdate();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "version check failed: HTTP 404");

  int closedPort = test::freePort();
  auto unreachable = Updater::New("1.0.0", fmt::format("http://127.0.0.1:{}/v.json", closedPort),
                                  root.path().string());
  auto e = unreachable->CheckUpdate();
  ASSERT_FALSE(e);
  EXPECT_TRUE(startsWith(e.error().message(), "failed to fetch version info: "));
}

// ---- Full download ----

TEST_F(UpdaterTest, FullDownloadVerifiesAndMakesExecutable) {
  const std::string build = patternBody(300000, 7);
  serveFeed("1.1.0", build);
  auto u = make({.searchPath = ""});  // no bspatch: straight to the full download
  auto info = u->CheckUpdate();
  ASSERT_TRUE(info && *info);
  ::testing::internal::CaptureStdout();
  auto p = u->DownloadUpdate(**info);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, newExePath());
  EXPECT_EQ(readFile(*p), build);
#ifndef _WIN32
  struct stat st{};
  ASSERT_EQ(::stat(p->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
#endif
}

TEST_F(UpdaterTest, FullDownloadFailures) {
  const std::string build = patternBody(50000, 3);
  const std::string digest = sha256Of(build);
  struct Case {
    const char* name;
    std::string checksum;
    test::Behavior behavior;
    std::string error;
    bool fileLeft;
  };
  const Case cases[] = {
      {"wrong checksum", std::string(64, 'a'), {},
       fmt::format("SHA256 mismatch: expected {}, got {}", std::string(64, 'a'), digest), false},
      {"checksum in capitals", [&] {
         std::string s = digest;
         for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return s;
       }(), {}, "", false},
      {"no checksum", "", {}, fmt::format("SHA256 mismatch: expected , got {}", digest), false},
      {"404", digest, {.status = 404}, "download failed: HTTP 404", false},
  };
  auto u = make({.searchPath = ""});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.addBody("/launcher", build, c.behavior);
    VersionInfo info{.Version = "1.1.0", .DownloadURL = srv.url("/launcher"), .Checksum = c.checksum};
    auto p = u->DownloadUpdate(info);
    ASSERT_FALSE(p);
    if (!c.error.empty()) EXPECT_EQ(p.error().message(), c.error);
    else EXPECT_TRUE(startsWith(p.error().message(), "SHA256 mismatch: expected "));
    EXPECT_EQ(fs::exists(newExePath()), c.fileLeft);
  }
}

TEST_F(UpdaterTest, StalledBodyHitsTheExchangeLimit) {
  test::Behavior stall{.stallAfter = 1000};
  srv.addBody("/launcher", patternBody(100000), stall);
  auto u = make({.httpTimeout = 300ms, .searchPath = ""});
  VersionInfo info{.Version = "1.1.0", .DownloadURL = srv.url("/launcher"), .Checksum = "x"};
  auto p = u->DownloadUpdate(info);
  stall.release.fire();
  ASSERT_FALSE(p);
  EXPECT_TRUE(startsWith(p.error().message(), "failed to save update: "));
}

TEST_F(UpdaterTest, TempFolderThatCannotBeMade) {
  writeFile(root / "temp", "a file where the folder belongs");
  serveFeed("1.1.0", "new");
  VersionInfo info{.Version = "1.1.0", .DownloadURL = srv.url("/launcher"), .Checksum = sha256Of("new")};
  auto p = make({.searchPath = ""})->DownloadUpdate(info);
  ASSERT_FALSE(p);
  EXPECT_TRUE(startsWith(p.error().message(), "failed to create temp dir: "));
  EXPECT_EQ(srv.requestCount("/launcher"), 0);
}

// ---- Delta path ----

class DeltaTest : public UpdaterTest {
 protected:
  void SetUp() override {
    if (!platform::lookPath("bsdiff") || !platform::lookPath("bspatch"))
      GTEST_SKIP() << "bsdiff/bspatch not installed (scripts/setup.sh installs them)";
    oldBuild = patternBody(200000, 11);
    newBuild = oldBuild;
    newBuild.replace(1000, 5, "NEWER");
    newBuild += "appended section";
    writeFile(exe(), oldBuild);
    writeFile(root / "new.bin", newBuild);
    auto r = platform::runCapture(
        "bsdiff", {exe().string(), (root / "new.bin").string(), (root / "made.patch").string()}, {},
        {});
    ASSERT_TRUE(r && r->exitCode == 0) << (r ? r->output : r.error().message());
    patch = readFile(root / "made.patch");
    srv.addBody("/launcher.patch", patch);
  }

  // The feed with a delta of the given sizes (full 200, patch 30 unless said).
  VersionInfo withDelta(std::string patchSha = "", std::int64_t full = 200) {
    serveFeed("1.1.0", newBuild);
    auto info = make({.searchPath = ""})->CheckUpdate();
    EXPECT_TRUE(info && *info);
    VersionInfo v = **info;
    v.DeltaUpdate = DeltaUpdateInfo{.VersionFrom = "1.0.0", .VersionTo = "1.1.0",
                                    .PatchURL = srv.url("/launcher.patch"), .PatchSize = 30,
                                    .PatchSHA256 = patchSha.empty() ? sha256Of(patch) : patchSha,
                                    .FullSize = full};
    return v;
  }

  std::string download(Updater& u, const VersionInfo& v, Result<fs::path>& out) {
    ::testing::internal::CaptureStdout();
    out = u.DownloadUpdate(v);
    return ::testing::internal::GetCapturedStdout();
  }

  std::string oldBuild, newBuild, patch;
};

TEST_F(DeltaTest, RealPatchRebuildsTheNewBuild) {
  test::LogCapture log;
  auto u = make();
  ASSERT_TRUE(u->hasDeltaUpdater());
  Result<fs::path> p;
  std::string out = download(*u, withDelta(), p);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(out, "[Updater] Delta update applied, saved 85.0% bandwidth\n");
  EXPECT_EQ(readFile(*p), newBuild);
  EXPECT_EQ(srv.requestCount("/launcher"), 0);
  EXPECT_FALSE(fs::exists(root / "temp" / "update" / "launcher.patch"));
  EXPECT_EQ(log.count(fmt::format("[DeltaUpdater] Patch applied: {} + {} -> {}", exe().string(),
                                  (root / "temp" / "update" / "launcher.patch").string(),
                                  newExePath().string())),
            1);
}

// bspatch ships beside the launcher, a folder Windows does not search.
TEST_F(DeltaTest, BspatchBesideTheExecutableIsUsed) {
  fs::create_symlink(*platform::lookPath("bspatch"), exe().parent_path() / "bspatch");
  auto u = make({.searchPath = ""});
  ASSERT_TRUE(u->hasDeltaUpdater());
  Result<fs::path> p;
  EXPECT_EQ(download(*u, withDelta(), p), "[Updater] Delta update applied, saved 85.0% bandwidth\n");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(readFile(*p), newBuild);
  EXPECT_EQ(srv.requestCount("/launcher"), 0);
}

TEST_F(DeltaTest, FailedDeltaFallsBackToFullDownload) {
  test::TempDir bin;
  writeFile(bin / "bspatch", "#!/bin/sh\necho \"corrupt patch: $3\"\nexit 1\n");
  fs::permissions(bin / "bspatch", fs::perms::owner_all);
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::optional<std::string> searchPath;
    std::string patchSha;
    std::string cause;
  };
  const std::string patchFile = (root / "temp" / "update" / "launcher.patch").string();
  const Case cases[] = {
      {"patch answers 404", [&] { srv.setBehavior("/launcher.patch", {.status = 404}); },
       std::nullopt, "", "patch download failed: HTTP 404"},
      {"patch checksum differs", [&] { srv.addBody("/launcher.patch", patch); }, std::nullopt,
       std::string(64, '0'),
       fmt::format("SHA256 mismatch: expected {}, got {}", std::string(64, '0'), sha256Of(patch))},
      {"bspatch fails", [&] { srv.addBody("/launcher.patch", patch); }, bin.path().string(), "",
       fmt::format("failed to apply patch: bspatch failed: exit status 1\nOutput: corrupt patch: {}\n",
                   patchFile)},
      {"old file missing", [&] { fs::remove(exe()); }, std::nullopt, "",
       fmt::format("failed to apply patch: old file not found: {}", exe().string())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    auto u = make({.searchPath = c.searchPath});
    ASSERT_TRUE(u->hasDeltaUpdater());
    VersionInfo v = withDelta(c.patchSha);
    int fullBefore = srv.requestCount("/launcher");
    Result<fs::path> p;
    std::string out = download(*u, v, p);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(out, "[Updater] Delta update failed, falling back to full download: " + c.cause + "\n");
    EXPECT_EQ(readFile(*p), newBuild);
    EXPECT_EQ(srv.requestCount("/launcher"), fullBefore + 1);
  }
}

TEST_F(DeltaTest, WithoutBspatchNoDeltaIsTried) {
  test::TempDir onlyBsdiff;
  fs::create_symlink(*platform::lookPath("bsdiff"), onlyBsdiff / "bsdiff");
  auto u = make({.searchPath = onlyBsdiff.path().string()});
  EXPECT_FALSE(u->hasDeltaUpdater());
  Result<fs::path> p;
  EXPECT_EQ(download(*u, withDelta(), p), "");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(srv.requestCount("/launcher.patch"), 0);
  EXPECT_EQ(srv.requestCount("/launcher"), 1);
}

// A shell script stands in for bspatch.
#ifndef _WIN32
TEST(PatchPrograms, LookupAndApplyPatchChecks) {
  test::TempDir onlyBspatch;
  writeFile(onlyBspatch / "bspatch", "#!/bin/sh\nexit 0\n");
  fs::permissions(onlyBspatch / "bspatch", fs::perms::owner_all);
  auto found = CheckBsdiffAvailable(onlyBspatch.path().string());
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->bsdiffPath, "");
  EXPECT_EQ(found->bspatchPath, (onlyBspatch / "bspatch").string());

  test::TempDir empty;
  auto none = CheckBsdiffAvailable(empty.path().string());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "bspatch not found in PATH");
  EXPECT_FALSE(NewDeltaUpdater(empty.path().string()));

  writeFile(empty / "old", "old");
  DeltaUpdater d(*found);
  struct Case {
    std::string bspatch, oldFile, patchFile, error;
  };
  const std::string missing = (empty / "missing").string();
  const std::string old = (empty / "old").string();
  const Case cases[] = {
      {"", old, old, "bspatch path not configured"},
      {found->bspatchPath, missing, old, "old file not found: " + missing},
      {found->bspatchPath, old, missing, "patch file not found: " + missing},
  };
  for (const auto& c : cases) {
    d.bspatchPath = c.bspatch;
    auto r = d.ApplyPatch(c.oldFile, empty / "out" / "new", c.patchFile);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}
#endif

TEST(Savings, PercentOfTheFullSize) {
  struct Case {
    std::int64_t full, patch;
    std::string shown;
  };
  const Case cases[] = {{0, 30, "0.0"}, {200, 30, "85.0"}, {3, 1, "66.7"}, {100, 100, "0.0"},
                        // Feed values whose difference overflows 64 bits.
                        {INT64_MIN, INT64_MAX, "200.0"}, {INT64_MAX, INT64_MIN, "200.0"}};
  for (const auto& c : cases) {
    DeltaUpdateInfo d{.PatchSize = c.patch, .FullSize = c.full};
    EXPECT_EQ(fmt::format("{:.1f}", d.CalculateSavings()), c.shown) << c.full << " " << c.patch;
  }
}

// ---- Signatures ----

struct KeyPair {
  std::string publicB64;
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key{nullptr, &EVP_PKEY_free};

  static std::string base64(const std::string& raw) {
    std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(raw.data()),
                            static_cast<int>(raw.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
  }

  KeyPair() {
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    key.reset(k);
    std::string raw(32, '\0');
    std::size_t len = raw.size();
    EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(raw.data()), &len);
    publicB64 = base64(raw);
  }

  std::string sign(const std::string& data) const {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return base64(sig);
  }
};

TEST_F(UpdaterTest, SignatureDemandedWhenAKeyIsSet) {
  const KeyPair keys;
  const std::string build = patternBody(70000, 5);
  const std::string tampered = patternBody(70000, 6);
  struct Case {
    const char* name;
    std::string served;     // what the host serves (its checksum is in the feed)
    std::string signature;  // as the feed gives it
    bool ok;
  };
  const Case cases[] = {
      {"valid", build, keys.sign(build), true},
      {"missing", build, "", false},
      {"not base64", build, "!!!", false},
      {"file other than the signed one", tampered, keys.sign(build), false},
      {"signed by another key", build, KeyPair().sign(build), false},
  };
  auto u = make({.updatePublicKey = keys.publicB64, .searchPath = ""});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.addBody("/launcher", c.served);
    VersionInfo info{.Version = "1.1.0", .DownloadURL = srv.url("/launcher"),
                     .Checksum = sha256Of(c.served), .Signature = c.signature};
    auto p = u->DownloadUpdate(info);
    EXPECT_EQ(p.has_value(), c.ok) << (p ? "" : p.error().message());
    if (!c.ok) {
      EXPECT_EQ(p.error().message(), "signature verification failed");
      EXPECT_FALSE(fs::exists(newExePath()));
    }
  }
  // Without a key the signature is not consulted.
  srv.addBody("/launcher", build);
  VersionInfo unsigned_{.Version = "1.1.0", .DownloadURL = srv.url("/launcher"),
                        .Checksum = sha256Of(build)};
  EXPECT_TRUE(make({.searchPath = ""})->DownloadUpdate(unsigned_));
  // A key that is not a key refuses everything.
  auto bad = make({.updatePublicKey = "c2hvcnQ=", .searchPath = ""});
  unsigned_.Signature = keys.sign(build);
  auto r = bad->DownloadUpdate(unsigned_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "signature verification failed");
}

TEST_F(DeltaTest, SignatureCheckedOnThePatchedBuild) {
  const KeyPair keys;
  auto u = make({.updatePublicKey = keys.publicB64});
  VersionInfo v = withDelta();
  v.Signature = keys.sign(newBuild);
  Result<fs::path> p;
  EXPECT_EQ(download(*u, v, p), "[Updater] Delta update applied, saved 85.0% bandwidth\n");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(srv.requestCount("/launcher"), 0);

  v.Signature = keys.sign(oldBuild);
  std::string out = download(*u, v, p);
  EXPECT_TRUE(contains(out, "falling back to full download: signature verification failed\n"));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "signature verification failed");
}

TEST(Base64, StrictDecoding) {
  EXPECT_EQ(decodeBase64("aGk="), "hi");
  EXPECT_EQ(decodeBase64("aGkh"), "hi!");
  EXPECT_EQ(decodeBase64("aA=="), "h");
  for (const char* bad : {"", "aGk", "aGk=aGk=", "a=Gk", "aG k", "aGk\n"})
    EXPECT_FALSE(decodeBase64(bad)) << bad;
}

// ---- One update at a time ----

TEST_F(UpdaterTest, OneLeaseAtATime) {
  auto u = make();
  auto first = u->TryBeginUpdate();
  ASSERT_TRUE(first);
  EXPECT_FALSE(u->TryBeginUpdate());
  { auto moved = std::move(*first); }
  first.reset();
  EXPECT_TRUE(u->TryBeginUpdate());
}

}  // namespace
}  // namespace vl::updater::testing
