// The release tool against the launcher's own updater: keys, release
// folders and their verification, and an older launcher updating itself
// from a release of a newer build.

#include <signal.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/http_test_client.hpp"
#include "platform/platform.hpp"
#include "release/keys.hpp"
#include "release/release.hpp"
#include "release/verify.hpp"
#include "support/launcher_process.hpp"
#include "support/support.hpp"
#include "support/test_http_server.hpp"
#include "updater/signature.hpp"

namespace vl::release {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

struct Ran {
  int code = -1;
  std::string out;  // both streams
};

Ran runTool(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  auto r = platform::runCapture(VL_RELEASE_EXE, args, {}, env);
  if (!r) return {-1, r.error().message()};
  return {r->exitCode, r->output};
}

std::string trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

bool hasProblem(const VerifyReport& r, std::string_view field) {
  for (const auto& p : r.problems)
    if (p.field == field) return true;
  return false;
}

std::string problems(const VerifyReport& r) {
  std::string s;
  for (const auto& p : r.problems) s += p.field + ": " + p.message + "\n";
  return s;
}

// A key pair made by the tool's keygen in a folder of its own.
class ReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work / "keys");
    Ran r = runTool({"keygen", keyFile().string()});
    ASSERT_EQ(r.code, 0) << r.out;
    keygenOutput = r.out;
    publicKey = trimmed(readFile(keyFile().string() + ".pub"));
  }

  fs::path keyFile() const { return work / "keys" / "release.key"; }
  SigningKey key() const {
    auto k = SigningKey::fromFile(keyFile());
    EXPECT_TRUE(k) << k.error().message();
    return *k;
  }

  // Two builds that share most of their bytes, as consecutive releases do.
  void writeBuilds(const std::string& exeName) {
    oldBuild = test::patternBody(300 * 1024, 7);
    newBuild = oldBuild;
    newBuild.replace(1000, 5, "1.1.0");
    newBuild += "more code";
    fs::create_directories(work / "old");
    fs::create_directories(work / "new");
    writeFile(work / "old" / exeName, oldBuild);
    writeFile(work / "new" / exeName, newBuild);
  }

  test::TempDir work;
  std::string keygenOutput;
  std::string publicKey;
  std::string oldBuild, newBuild;
};

TEST_F(ReleaseTest, KeyFilesAndWhereKeysMayComeFrom) {
  struct stat st {};
  ASSERT_EQ(::stat(keyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(updater::validPublicKey(publicKey));
  EXPECT_EQ(key().publicKeyBase64(), publicKey);
  EXPECT_NE(keygenOutput.find(fmt::format("\"update_public_key\": \"{}\"", publicKey)), std::string::npos)
      << keygenOutput;

  // A key pair is never overwritten.
  const std::string before = readFile(keyFile());
  Ran again = runTool({"keygen", keyFile().string()});
  EXPECT_EQ(again.code, 1) << again.out;
  EXPECT_EQ(readFile(keyFile()), before);

  // A key others may read is refused, and the message says how to fix it.
  fs::permissions(keyFile(), fs::perms::group_read, fs::perm_options::add);
  auto open = SigningKey::fromFile(keyFile());
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().message().find("chmod 600"), std::string::npos) << open.error().message();
  fs::permissions(keyFile(), fs::perms::group_read, fs::perm_options::remove);

  // Never from a repository, however private the file.
  fs::create_directories(work / "repo" / ".git");
  fs::create_directories(work / "repo" / "keys");
  fs::copy_file(keyFile(), work / "repo" / "keys" / "release.key");
  auto inRepo = SigningKey::fromFile(work / "repo" / "keys" / "release.key");
  ASSERT_FALSE(inRepo);
  EXPECT_NE(inRepo.error().message().find("inside the git work tree"), std::string::npos)
      << inRepo.error().message();
  EXPECT_FALSE(runTool({"keygen", (work / "repo" / "new.key").string()}).code == 0);
  EXPECT_FALSE(fs::exists(work / "repo" / "new.key"));

  // From the environment: keygen's PEM, or the bare seed; both sign so
  // that the launcher's verifier accepts.
  writeFile(work / "data", "signed bytes");
  const std::string seed = encodeBase64(std::string(32, '\x07'));
  for (const std::string& text : {readFile(keyFile()), seed}) {
    ASSERT_EQ(::setenv(kSigningKeyVariable, text.c_str(), 1), 0);
    auto k = loadSigningKey(std::nullopt);
    ASSERT_TRUE(k) << k.error().message();
    auto sig = k->signFile(work / "data");
    ASSERT_TRUE(sig);
    EXPECT_TRUE(updater::verifyFileSignature(k->publicKeyBase64(), *sig, work / "data"));
  }
  ASSERT_EQ(::setenv(kSigningKeyVariable, "not a key", 1), 0);
  EXPECT_FALSE(loadSigningKey(std::nullopt));
  ::unsetenv(kSigningKeyVariable);
  auto none = loadSigningKey(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("no signing key"), std::string::npos);
}

TEST_F(ReleaseTest, WindowsReleaseFolderAndFeed) {
  writeBuilds("velloran-launcher.exe");
  writeFile(work / "notes.txt", "Faster downloads\n");
  writeFile(work / "README.md", "read me");
  writeFile(work / "bspatch.exe", "bspatch for windows");
  ReleaseOptions o{.version = "1.1.0",
                   .executable = work / "new" / "velloran-launcher.exe",
                   .previous = work / "old" / "velloran-launcher.exe",
                   .previousVersion = "1.0.0",
                   .baseURL = "https://dl.example/launcher/",
                   .notesFile = work / "notes.txt",
                   .forceUpdate = true,
                   .readme = work / "README.md",
                   .outDir = work / "rel"};
  auto refused = makeRelease(o, key());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("--bspatch"), std::string::npos);

  o.bspatchExe = work / "bspatch.exe";
  auto made = makeRelease(o, key());
  ASSERT_TRUE(made) << made.error().message();
  const fs::path rel = work / "rel";
  EXPECT_EQ(readFile(rel / "velloran-launcher.exe"), newBuild);
  EXPECT_EQ(readFile(rel / "bspatch.exe"), "bspatch for windows");
  ASSERT_TRUE(made->patch);
  EXPECT_EQ(made->patch->filename(), "velloran-launcher-1.0.0-to-1.1.0.patch");

  auto feed = nlohmann::json::parse(readFile(rel / "version.json"));
  EXPECT_EQ(feed["version"], "1.1.0");
  EXPECT_EQ(feed["download_url"], "https://dl.example/launcher/velloran-launcher.exe");
  EXPECT_EQ(feed["release_notes"], "Faster downloads");
  EXPECT_EQ(feed["force_update"], true);
  EXPECT_FALSE(feed["build_time"].get<std::string>().empty());
  EXPECT_TRUE(json::parseRFC3339(feed["updated_at"].get<std::string>()));
  const auto& d = feed["delta_update"];
  EXPECT_EQ(d["version_from"], "1.0.0");
  EXPECT_EQ(d["version_to"], "1.1.0");
  EXPECT_EQ(d["patch_url"], "https://dl.example/launcher/velloran-launcher-1.0.0-to-1.1.0.patch");
  EXPECT_EQ(d["full_size"], newBuild.size());
  EXPECT_LT(d["patch_size"].get<std::int64_t>(), 10000);
  EXPECT_TRUE(updater::verifyFileSignature(publicKey, feed["signature"].get<std::string>(),
                                           rel / "velloran-launcher.exe"));

  // The portable zip: what the application root needs, the launcher executable.
  int err = 0;
  zip_t* z = zip_open(made->zip.c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(z, nullptr) << err;
  EXPECT_EQ(made->zip.filename(), "velloran-launcher-1.1.0-windows.zip");
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) names.push_back(zip_get_name(z, i, 0));
  EXPECT_EQ(names, (std::vector<std::string>{"velloran-launcher.exe", "bspatch.exe", "README.md"}));
  zip_uint8_t os = 0;
  zip_uint32_t attrs = 0;
  zip_file_get_external_attributes(z, 0, 0, &os, &attrs);
  EXPECT_EQ((attrs >> 16) & 0777, 0755u);
  zip_close(z);

  VerifyReport ok = verifyRelease({.folder = rel, .publicKey = publicKey, .previous = o.previous});
  EXPECT_TRUE(ok.ok()) << problems(ok);

  // A folder is written once.
  auto again = makeRelease(o, key());
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("not empty"), std::string::npos);

  // A patch no smaller than the build is not offered.
  writeFile(work / "unrelated", test::patternBody(300 * 1024, 99));
  o.previous = work / "unrelated";
  o.outDir = work / "rel2";
  auto full = makeRelease(o, key());
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_FALSE(full->patch);
  EXPECT_NE(full->note.find("no patch offered"), std::string::npos);
  EXPECT_FALSE(nlohmann::json::parse(readFile(work / "rel2" / "version.json")).contains("delta_update"));
  EXPECT_TRUE(verifyRelease({.folder = work / "rel2", .publicKey = publicKey}).ok());
}

TEST_F(ReleaseTest, VerifyNamesTheFieldThatDoesNotMatch) {
  writeBuilds("velloran-launcher");
  // Releases side by side, so the patch's old build is found by version.
  auto oldRel = makeRelease({.version = "1.0.0",
                             .executable = work / "old" / "velloran-launcher",
                             .baseURL = "https://dl.example/1.0.0",
                             .outDir = work / "releases" / "1.0.0"},
                            key());
  ASSERT_TRUE(oldRel) << oldRel.error().message();
  auto made = makeRelease({.version = "1.1.0",
                           .executable = work / "new" / "velloran-launcher",
                           .previous = oldRel->executable,
                           .baseURL = "https://dl.example/1.1.0",
                           .outDir = work / "releases" / "1.1.0"},
                          key());
  ASSERT_TRUE(made) << made.error().message();
  const fs::path good = work / "releases" / "1.1.0";
  VerifyReport ok = verifyRelease({.folder = good, .publicKey = publicKey});
  ASSERT_TRUE(ok.ok()) << problems(ok);

  const fs::path patchName = made->patch->filename();
  auto editFeed = [](std::function<void(nlohmann::json&)> f) {
    return [f](const fs::path& dir, VerifyOptions&) {
      auto j = nlohmann::json::parse(readFile(dir / "version.json"));
      f(j);
      writeFile(dir / "version.json", j.dump(2));
    };
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir, VerifyOptions& o)> tamper;
    const char* field;
  };
  const Case cases[] = {
      {"checksum", editFeed([](auto& j) { j["checksum"] = std::string(64, 'a'); }), "checksum"},
      {"executable", [](const fs::path& dir, VerifyOptions&) {
         writeFile(dir / "velloran-launcher", readFile(dir / "velloran-launcher") + "x");
       }, "checksum"},
      {"signature by another key", [&](const fs::path& dir, VerifyOptions&) {
         auto other = SigningKey::generate();
         auto j = nlohmann::json::parse(readFile(dir / "version.json"));
         j["signature"] = *other->signFile(dir / "velloran-launcher");
         writeFile(dir / "version.json", j.dump());
       }, "signature"},
      {"unsigned", editFeed([](auto& j) { j.erase("signature"); }), "signature"},
      {"download url", editFeed([](auto& j) { j["download_url"] = "https://dl.example/1.1.0/launcher"; }),
       "download_url"},
      {"date the launcher cannot read", editFeed([](auto& j) { j["updated_at"] = "2026-03-01"; }),
       "version.json"},
      {"patch digest", editFeed([](auto& j) { j["delta_update"]["patch_sha256"] = std::string(64, '0'); }),
       "delta_update.patch_sha256"},
      {"patch size", editFeed([](auto& j) { j["delta_update"]["patch_size"] = 12; }),
       "delta_update.patch_size"},
      {"full size", editFeed([](auto& j) { j["delta_update"]["full_size"] = 1; }), "delta_update.full_size"},
      {"version to", editFeed([](auto& j) { j["delta_update"]["version_to"] = "1.2.0"; }),
       "delta_update.version_to"},
      {"patch from another build", [&](const fs::path&, VerifyOptions& o) {
         writeFile(work / "other", test::patternBody(300 * 1024, 3));
         o.previous = work / "other";
       }, "delta_update"},
      {"previous build missing", [&](const fs::path& dir, VerifyOptions& o) {
         editFeed([](auto& j) { j["delta_update"]["version_from"] = "0.9.0"; })(dir, o);
         o.previous.clear();  // looked for in releases/0.9.0
       }, "delta_update"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = work / "releases" / "tampered";
    fs::remove_all(dir);
    fs::copy(good, dir);
    VerifyOptions o{.folder = dir, .publicKey = publicKey, .previous = oldRel->executable};
    c.tamper(dir, o);
    VerifyReport r = verifyRelease(o);
    EXPECT_TRUE(hasProblem(r, c.field)) << problems(r);
  }

  // The command line: silent success, loud failure naming the field.
  Ran pass = runTool({"verify", good.string(), keyFile().string() + ".pub"});
  EXPECT_EQ(pass.code, 0) << pass.out;
  EXPECT_NE(pass.out.find("verified"), std::string::npos) << pass.out;
  Ran wrongKey = runTool({"verify", good.string(), encodeBase64(std::string(32, '\x01'))});
  EXPECT_EQ(wrongKey.code, 1) << wrongKey.out;
  EXPECT_NE(wrongKey.out.find("FAILED signature: "), std::string::npos) << wrongKey.out;
}

// Two builds of the launcher, differing in their version; a release of the
// newer one with a patch from the older, served locally; the older launcher
// updates from it by the patch and the newer one answers on its port.
TEST_F(ReleaseTest, OlderLauncherUpdatesByPatchFromARelease) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "bsdiff over AddressSanitizer executables takes minutes; the normal build runs this";
#endif
#endif
  const fs::path releases = work / "releases";
  // Shipped builds carry no debug information (bsdiff over that takes a minute).
  for (auto [from, dir] : {std::pair{VL_LAUNCHER_EXE, "old"}, std::pair{VL_LAUNCHER_NEXT_EXE, "next"}}) {
    fs::create_directories(work / dir);
    auto r = platform::runCapture("strip", {"-o", (work / dir / "velloran-launcher").string(), from}, {}, {});
    ASSERT_TRUE(r && r->exitCode == 0) << (r ? r->output : r.error().message());
  }
  writeFile(work / "notes.txt", "New version\n");
  test::TestHttpServer host;
  host.serveDirectory(releases / VL_NEW_VERSION);

  Ran oldRel = runTool({"make", "--version", VL_OLD_VERSION, "--exe", (work / "old" / "velloran-launcher").string(), "--base-url",
                        host.origin(), "--out", (releases / VL_OLD_VERSION).string(), "--key",
                        keyFile().string()});
  ASSERT_EQ(oldRel.code, 0) << oldRel.out;
  const std::string pemKey = readFile(keyFile());
  // The key from the environment this time; the previous version from the
  // older release's feed.
  Ran newRel = runTool({"make", "--version", VL_NEW_VERSION, "--exe", (work / "next" / "velloran-launcher").string(),
                        "--previous", (releases / VL_OLD_VERSION / "velloran-launcher").string(),
                        "--notes", (work / "notes.txt").string(), "--base-url", host.origin(), "--out",
                        (releases / VL_NEW_VERSION).string()},
                       {std::string(kSigningKeyVariable) + "=" + pemKey});
  ASSERT_EQ(newRel.code, 0) << newRel.out;
  EXPECT_NE(newRel.out.find("verified"), std::string::npos) << newRel.out;
  Ran verified = runTool({"verify", (releases / VL_NEW_VERSION).string(), publicKey});
  ASSERT_EQ(verified.code, 0) << verified.out;
  const std::string patchPath =
      fmt::format("/velloran-launcher-{}-to-{}.patch", VL_OLD_VERSION, VL_NEW_VERSION);
  ASSERT_TRUE(fs::exists(releases / VL_NEW_VERSION / patchPath.substr(1))) << newRel.out;

  // The older launcher as its release published it, with the matching public key.
  test::TempDir root;
  test::TempDir logs;
  const fs::path exe = root / "velloran-launcher";
  fs::copy_file(releases / VL_OLD_VERSION / "velloran-launcher", exe);
  const auto port = static_cast<std::uint16_t>(test::freePort());
  writeFile(root / "config" / "settings.json",
            fmt::format(R"({{"port": {}, "update_feed_url": "{}", "update_public_key": "{}"}})", port,
                        host.url("/version.json"), publicKey));
  writeFile(root / "manifest.json", R"({"version":"1.5.0","resources":{}})");
  auto logText = [&] { return readFile(logs / "stdout.txt") + readFile(logs / "stderr.txt"); };
  auto check = [&] { return test::httpRequest(port, "GET", "/api/update/check"); };
  test::ProcessReaper reaper{fs::canonical(exe)};

  test::LauncherProcess old(exe, {}, logs.path(), {"BROWSER=/bin/true"}, true);
  ASSERT_TRUE(test::eventually([&] {
    auto r = check();
    return r && r->status == 200;
  })) << logText();
  auto offered = check();
  ASSERT_TRUE(offered);
  auto offer = nlohmann::json::parse(offered->body);
  EXPECT_EQ(offer["version"], VL_NEW_VERSION);
  EXPECT_EQ(offer["release_notes"], "New version");

  auto applied = test::httpRequest(port, "POST", "/api/update/apply", {}, "");
  ASSERT_TRUE(applied) << logText();
  ASSERT_EQ(applied->status, 200) << applied->body << logText();
  EXPECT_EQ(old.wait(), 0) << logText();
  ASSERT_TRUE(test::eventually([&] { return readFile(exe) == readFile(work / "next" / "velloran-launcher"); }))
      << logText();

  // The newer launcher answers: the feed's version is its own now.
  ASSERT_TRUE(test::eventually([&] {
    auto r = check();
    return r && r->status == 200 && r->body.find("\"update_available\":false") != std::string::npos;
  })) << logText();
  EXPECT_EQ(host.requestCount(patchPath), 1);
  EXPECT_EQ(host.requestCount("/velloran-launcher"), 0) << "the full build was fetched";
  EXPECT_NE(logText().find("Delta update applied"), std::string::npos) << logText();
  auto version = platform::runCapture(exe.string(), {"version"}, {}, {});
  ASSERT_TRUE(version);
  EXPECT_EQ(version->output, fmt::format("Velloran Launcher v{}\n", VL_NEW_VERSION));
}

}  // namespace
}  // namespace vl::release
