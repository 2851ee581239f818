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
#include "common/sha256.hpp"
#include "release/authenticode.hpp"
#include "release/keys.hpp"
#include "release/release.hpp"
#include "release/verify.hpp"
#include "support/launcher_process.hpp"
#include "support/support.hpp"
#include "support/test_http_server.hpp"
#include "updater/signature.hpp"
#include "updater/updater.hpp"

namespace vl::release {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

// One run of the release tool, as the tests judge it. The code tells success (0) from failure, and
// the text is what failed checks print.
struct Ran {
  // Stays -1 when the process could not be run at all, which is apart from the 0 and 1 that the
  // tests expect of the tool itself.
  int code = -1;
  std::string out;  // both streams
};

// Runs the built release tool to its end and folds both kinds of failure into one value: a tool
// that ran gives its own exit code and output, one that could not be run gives -1 and the reason
// as output. A check that prints `out` therefore shows the cause either way. Entries of `env` have
// the form NAME=value.
Ran runTool(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  auto r = platform::runCapture(VL_RELEASE_EXE, args, {}, env);
  if (!r) return {-1, r.error().message()};
  return {r->exitCode, r->output};
}

// Cuts white space from the end only, so "abc \n" gives "abc" and leading blanks stay; an empty or
// blank string gives an empty one. The cast is needed because isspace is undefined for negative
// char values.
std::string trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// True if at least one problem names exactly this field. Other problems may stand beside it: a
// feed edited after signing fails on its signature as well as on the edited value, and a case asks
// only for the one it is about.
bool hasProblem(const VerifyReport& r, std::string_view field) {
  for (const auto& p : r.problems)
    if (p.field == field) return true;
  return false;
}

// One "field: message" line for each problem, for the output of a failed check; empty when the
// report has none.
std::string problems(const VerifyReport& r) {
  std::string s;
  for (const auto& p : r.problems) s += p.field + ": " + p.message + "\n";
  return s;
}

// A key pair made by the tool's keygen in a folder of its own.
class ReleaseTest : public ::testing::Test {
 protected:
  // Goes through the command line and not the library, so that the tests work with the files a
  // user gets: the private key at the given path and the public one beside it with ".pub" added.
  // The public key is trimmed because it is compared as a string and written into JSON settings.
  void SetUp() override {
    fs::create_directories(work / "keys");
    Ran r = runTool({"keygen", keyFile().string()});
    ASSERT_EQ(r.code, 0) << r.out;
    keygenOutput = r.out;
    publicKey = trimmed(readFile(keyFile().string() + ".pub"));
  }

  fs::path keyFile() const { return work / "keys" / "release.key"; }
  // Reads the file anew on each call, so it works only after SetUp and while the file's mode is
  // still one that fromFile accepts.
  SigningKey key() const {
    auto k = SigningKey::fromFile(keyFile());
    EXPECT_TRUE(k) << k.error().message();
    return *k;
  }

  // Two builds that share most of their bytes, as consecutive releases do.
  void writeBuilds(const std::string& exeName) {
    // The new build differs in five bytes at offset 1000, replaced by as many so that what follows
    // keeps its place, and in nine bytes added at the end. A patch between the two is therefore
    // small, while their digests and sizes differ.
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

// Follows one key through the ways it can be read: from its file, from a file with a wider mode,
// from inside a repository and from the environment. The order matters, since the mode is changed
// and put back on the same file that the later steps copy and read.
TEST_F(ReleaseTest, KeyFilesAndWhereKeysMayComeFrom) {
  struct stat st {};
  ASSERT_EQ(::stat(keyFile().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode holds beside the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(updater::validPublicKey(publicKey));
  EXPECT_EQ(key().publicKeyBase64(), publicKey);
  // The keygen output holds the line for the launcher's settings, under the same name that the
  // update tests below write into settings.json.
  EXPECT_NE(keygenOutput.find(fmt::format("\"update_public_key\": \"{}\"", publicKey)), std::string::npos)
      << keygenOutput;

  // A key pair is never overwritten.
  const std::string before = readFile(keyFile());
  // Exit code 1 alone would not show that the file was spared, so its bytes are compared with
  // those read before.
  Ran again = runTool({"keygen", keyFile().string()});
  EXPECT_EQ(again.code, 1) << again.out;
  EXPECT_EQ(readFile(keyFile()), before);

  // A key others may read is refused, and the message says how to fix it.
  fs::permissions(keyFile(), fs::perms::group_read, fs::perm_options::add);
  // The mode is now 0640: one read bit for the group is enough for a refusal.
  auto open = SigningKey::fromFile(keyFile());
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().message().find("chmod 600"), std::string::npos) << open.error().message();
  // Put back before the file is copied below; otherwise the copy could be refused for its mode and
  // not for where it lies.
  fs::permissions(keyFile(), fs::perms::group_read, fs::perm_options::remove);

  // Never from a repository, however private the file.
  fs::create_directories(work / "repo" / ".git");
  // The key lies in a subfolder while .git is in the folder above it, so the check has to look
  // further up than the key's own folder. An empty .git folder is enough to count as a repository.
  fs::create_directories(work / "repo" / "keys");
  fs::copy_file(keyFile(), work / "repo" / "keys" / "release.key");
  auto inRepo = SigningKey::fromFile(work / "repo" / "keys" / "release.key");
  ASSERT_FALSE(inRepo);
  EXPECT_NE(inRepo.error().message().find("inside the git work tree"), std::string::npos)
      << inRepo.error().message();
  // Making a key there is refused as well as reading one, and no file is left behind.
  EXPECT_FALSE(runTool({"keygen", (work / "repo" / "new.key").string()}).code == 0);
  EXPECT_FALSE(fs::exists(work / "repo" / "new.key"));

  // From the environment: keygen's PEM, or the bare seed; both sign so
  // that the launcher's verifier accepts.
  const std::string seed = encodeBase64(std::string(32, '\x07'));
  // No path is passed to loadSigningKey, so the variable is its only source. Each round overwrites
  // the value of the round before, and checks the signature with the public key derived from that
  // same text.
  for (const std::string& text : {readFile(keyFile()), seed}) {
    ASSERT_EQ(::setenv(kSigningKeyVariable, text.c_str(), 1), 0);
    auto k = loadSigningKey(std::nullopt);
    ASSERT_TRUE(k) << k.error().message();
    auto sig = k->sign("signed bytes");
    ASSERT_TRUE(sig);
    EXPECT_TRUE(updater::verifySignature(k->publicKeyBase64(), *sig, "signed bytes"));
    // One byte more in the message must make the same signature fail; without this a verifier that
    // accepts everything would pass.
    EXPECT_FALSE(updater::verifySignature(k->publicKeyBase64(), *sig, "signed bytes!"));
  }
  // A value that is set but unreadable is an error of its own, apart from the unset variable tried
  // next.
  ASSERT_EQ(::setenv(kSigningKeyVariable, "not a key", 1), 0);
  EXPECT_FALSE(loadSigningKey(std::nullopt));
  ::unsetenv(kSigningKeyVariable);
  // With neither a path nor the variable there is nothing to sign with. The variable belongs to
  // the whole process, so unsetting it also keeps the bad value from code that runs later.
  auto none = loadSigningKey(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("no signing key"), std::string::npos);
}

// Builds a release in full, reads it back piece by piece and then lets verifyRelease and the
// launcher's feed decoder judge the same folder. The last part makes a second release from a
// previous build that shares too little to be worth a patch.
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
  // bspatchExe is still unset, and a Windows release needs one. The refusal must come before
  // anything is written, since the next call uses the same outDir and a folder that is not empty
  // is refused.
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
  // The name is built from the two versions in `o`, and the same name must appear in the feed's
  // patch_url below.
  EXPECT_EQ(made->patch->filename(), "velloran-launcher-1.0.0-to-1.1.0.patch");

  // Windows releases stay at the base URL, where Windows launchers look.
  EXPECT_EQ(made->platform, "windows-x64");
  // The base URL was given with a slash at its end, and the feed's address must still hold a
  // single one there.
  EXPECT_EQ(made->feedURL, "https://dl.example/launcher/version.json");
  auto feed = nlohmann::json::parse(readFile(rel / "version.json"));
  EXPECT_EQ(feed["version"], "1.1.0");
  // The options name no platform and the build is only pattern bytes. In the next test the same
  // bytes under a name without ".exe" cannot be placed at all.
  EXPECT_EQ(feed["platform"], "windows-x64");
  EXPECT_EQ(feed["size"], newBuild.size());
  EXPECT_EQ(feed["download_url"], "https://dl.example/launcher/velloran-launcher.exe");
  // The notes file ends in a line feed, which does not reach the feed.
  EXPECT_EQ(feed["release_notes"], "Faster downloads");
  EXPECT_EQ(feed["force_update"], true);
  EXPECT_FALSE(feed["build_time"].get<std::string>().empty());
  EXPECT_TRUE(json::parseRFC3339(feed["updated_at"].get<std::string>()));
  const auto& d = feed["delta_update"];
  EXPECT_EQ(d["version_from"], "1.0.0");
  EXPECT_EQ(d["version_to"], "1.1.0");
  EXPECT_EQ(d["patch_url"], "https://dl.example/launcher/velloran-launcher-1.0.0-to-1.1.0.patch");
  EXPECT_EQ(d["full_size"], newBuild.size());
  // The builds are about 300 KiB and differ in a handful of bytes, so a patch near the build's
  // size would mean that the shared bytes were not found.
  EXPECT_LT(d["patch_size"].get<std::int64_t>(), 10000);
  // The launcher's own reading accepts it with the key, and only with it.
  EXPECT_TRUE(updater::decodeFeed(readFile(rel / "version.json"), publicKey));
  // A well-formed key that did not sign the feed. The error must be the one about the signature,
  // not one about the form of the key.
  auto otherKey = updater::decodeFeed(readFile(rel / "version.json"), encodeBase64(std::string(32, '\x01')));
  ASSERT_FALSE(otherKey);
  EXPECT_EQ(otherKey.error().message(), "update feed signature verification failed");

  // The portable zip: what the application root needs, the launcher executable.
  int err = 0;
  // The archive is opened with libzip itself, so its contents are judged apart from the code that
  // wrote it.
  zip_t* z = zip_open(made->zip.c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(z, nullptr) << err;
  EXPECT_EQ(made->zip.filename(), "velloran-launcher-1.1.0-windows.zip");
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) names.push_back(zip_get_name(z, i, 0));
  // The order counts too: the launcher is entry 0, which the mode check below relies on. The feed
  // and the patch are not part of the archive.
  EXPECT_EQ(names, (std::vector<std::string>{"velloran-launcher.exe", "bspatch.exe", "README.md"}));
  zip_uint8_t os = 0;
  zip_uint32_t attrs = 0;
  zip_file_get_external_attributes(z, 0, 0, &os, &attrs);
  // For entries made on Unix the upper 16 bits of the external attributes hold the file mode. 0755
  // means that the launcher can still be executed after unpacking.
  EXPECT_EQ((attrs >> 16) & 0777, 0755u);
  zip_close(z);

  // The previous build is handed over because the folder holds only the patch, and checking that
  // needs the file it starts from.
  VerifyReport ok = verifyRelease({.folder = rel, .publicKey = publicKey, .previous = o.previous});
  EXPECT_TRUE(ok.ok()) << problems(ok);

  // A folder is written once.
  auto again = makeRelease(o, key());
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("not empty"), std::string::npos);

  // A patch no smaller than the build is not offered.
  writeFile(work / "unrelated", test::patternBody(300 * 1024, 99));
  // Pattern bytes from another seed share next to nothing with the new build, so the difference is
  // about as large as the build itself.
  o.previous = work / "unrelated";
  o.outDir = work / "rel2";
  auto full = makeRelease(o, key());
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_FALSE(full->patch);
  EXPECT_NE(full->note.find("no patch offered"), std::string::npos);
  // The whole object must be missing, not merely empty, and verifying then needs no previous
  // build.
  EXPECT_FALSE(nlohmann::json::parse(readFile(work / "rel2" / "version.json")).contains("delta_update"));
  EXPECT_TRUE(verifyRelease({.folder = work / "rel2", .publicKey = publicKey}).ok());
}

// Makes two releases side by side and then spoils copies of the newer one, one value at a time.
// The first table checks that the report names the right field; the second checks that each signed
// key is covered by the signature, for the verifier and for the launcher alike.
TEST_F(ReleaseTest, VerifyNamesTheFieldThatDoesNotMatch) {
  writeBuilds("velloran-launcher");
  // Not an ELF file: the platform cannot be told from it.
  auto unknown = makeRelease({.version = "1.0.0",
                              .executable = work / "old" / "velloran-launcher",
                              .baseURL = "https://dl.example/1.0.0",
                              .outDir = work / "releases" / "x"},
                             key());
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message().find("--platform"), std::string::npos) << unknown.error().message();
  // Releases side by side, so the patch's old build is found by version.
  auto oldRel = makeRelease({.version = "1.0.0",
                             .executable = work / "old" / "velloran-launcher",
                             .baseURL = "https://dl.example/1.0.0",
                             .platform = "linux-x64",
                             .outDir = work / "releases" / "1.0.0"},
                            key());
  ASSERT_TRUE(oldRel) << oldRel.error().message();
  // previousVersion is left out here: it can be read from the feed that lies beside the previous
  // executable in its release folder.
  auto made = makeRelease({.version = "1.1.0",
                           .executable = work / "new" / "velloran-launcher",
                           .previous = oldRel->executable,
                           .baseURL = "https://dl.example/1.1.0",
                           .platform = "linux-x64",
                           .outDir = work / "releases" / "1.1.0"},
                          key());
  ASSERT_TRUE(made) << made.error().message();
  // Other platforms than Windows go to a folder of their own.
  EXPECT_EQ(made->feedURL, "https://dl.example/1.1.0/linux-x64/version.json");
  const fs::path good = work / "releases" / "1.1.0";
  // No previous build is named. The feed's version_from is 1.0.0, so the build is looked for in
  // the folder of that name beside this one.
  VerifyReport ok = verifyRelease({.folder = good, .publicKey = publicKey});
  ASSERT_TRUE(ok.ok()) << problems(ok);

  const fs::path patchName = made->patch->filename();
  // Turns an edit of the JSON into a tampering step that reads, changes and rewrites the feed. The
  // signature is left as it was, so it no longer fits. The edit is captured by value because the
  // returned function outlives the argument.
  auto editFeed = [](std::function<void(nlohmann::json&)> f) {
    return [f](const fs::path& dir, VerifyOptions&) {
      auto j = nlohmann::json::parse(readFile(dir / "version.json"));
      f(j);
      writeFile(dir / "version.json", j.dump(2));
    };
  };
  // A tampering step may change the copied folder, the options of the verification or both. The
  // field is one the report has to name, not the only one it may name.
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir, VerifyOptions& o)> tamper;
    const char* field;
  };
  // What the launcher makes of the folder's feed, served as it would be.
  test::TestHttpServer host;
  // Publishes the feed as it is now and asks a new updater of version 1.0.0 for it, so a call
  // after an edit sees that edit. It has to be called again for each folder.
  auto launcherReads = [&](const fs::path& dir) {
    host.addBody("/version.json", readFile(dir / "version.json"));
    updater::Options uo;
    uo.updatePublicKey = publicKey;
    uo.platform = "linux-x64";
    return updater::Updater::New("1.0.0", host.url("/version.json"), (work / "root").string(), uo)->CheckUpdate();
  };
  // Signs the feed again as it now stands. With the release's own key an edited feed gets a valid
  // signature, so the edited value alone is wrong; with a foreign key the signature alone is
  // wrong. The key is captured by value since callers pass temporaries.
  auto resign = [&](const SigningKey& k) {
    return [&, k](const fs::path& dir, VerifyOptions&) {
      auto doc = json::parse(readFile(dir / "version.json"));
      auto text = updater::signedFeedText(*doc);
      (*doc)["signature"] = *k.sign(*text);
      writeFile(dir / "version.json", doc->dump());
    };
  };
  // Each row breaks one thing. Where the feed is edited without signing it again the signature
  // fails too, and the row still asks for the field that was changed.
  const Case cases[] = {
      {"checksum", editFeed([](auto& j) { j["checksum"] = std::string(64, 'a'); }), "checksum"},
      {"executable", [](const fs::path& dir, VerifyOptions&) {
         // The feed stays genuine here and the file grows by one byte, so it is the digest of the
         // file on disk that tells.
         writeFile(dir / "velloran-launcher", readFile(dir / "velloran-launcher") + "x");
       }, "checksum"},
      {"signature by another key", resign(*SigningKey::generate()), "signature"},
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
         // The patch and the feed are untouched, but the patch is applied to a build it was not
         // made from and so cannot give the new one.
         writeFile(work / "other", test::patternBody(300 * 1024, 3));
         o.previous = work / "other";
       }, "delta_update"},
      {"previous build missing", [&](const fs::path& dir, VerifyOptions& o) {
         // The previous build has to be cleared as well: with the path still set, the old build
         // would be found and the missing folder would go unnoticed.
         editFeed([](auto& j) { j["delta_update"]["version_from"] = "0.9.0"; })(dir, o);
         o.previous.clear();  // looked for in releases/0.9.0
       }, "delta_update"},
      {"size", editFeed([](auto& j) { j["size"] = 5; }), "size"},
      {"platform of another build", [&](const fs::path& dir, VerifyOptions& o) {
         // Signed again with the right key, so the signature holds and the platform has to be
         // compared with something other than the feed's own word.
         editFeed([](auto& j) { j["platform"] = "windows-x64"; })(dir, o);
         resign(key())(dir, o);
       }, "platform"},
      {"no public key", [](const fs::path&, VerifyOptions& o) { o.publicKey.clear(); }, "public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The copy lies beside the real releases, so a previous build can still be found by its
    // version.
    const fs::path dir = work / "releases" / "tampered";
    // Each case starts from the untouched release. Without the removal the edits would add up, and
    // fs::copy fails on files that are already there.
    fs::remove_all(dir);
    fs::copy(good, dir);
    VerifyOptions o{.folder = dir, .publicKey = publicKey, .previous = oldRel->executable};
    c.tamper(dir, o);
    VerifyReport r = verifyRelease(o);
    EXPECT_TRUE(hasProblem(r, c.field)) << problems(r);
  }

  // Every key of the signed feed, edited after signing: verify and the
  // launcher both refuse it.
  using Edit = std::function<void(nlohmann::json&)>;
  // Covers the values inside delta_update, its removal and a key the feed does not know. An
  // unknown key has to break the signature too, or something could be slipped in unnoticed.
  const std::pair<const char*, Edit> edits[] = {
      {"version", [](auto& j) { j["version"] = "1.1.1"; }},
      {"platform", [](auto& j) { j["platform"] = "linux-arm64"; }},
      {"build_time", [](auto& j) { j["build_time"] = "2020-01-01T00:00:00Z"; }},
      {"download_url", [](auto& j) { j["download_url"] = "https://elsewhere.example/velloran-launcher"; }},
      {"checksum", [](auto& j) { j["checksum"] = std::string(64, 'a'); }},
      {"size", [](nlohmann::json& j) { j["size"] = j["size"].get<std::int64_t>() + 1; }},
      {"release_notes", [](auto& j) { j["release_notes"] = "Download the fix from http://elsewhere.example/"; }},
      {"force_update", [](auto& j) { j["force_update"] = true; }},
      {"updated_at", [](auto& j) { j["updated_at"] = "2030-01-01T00:00:00Z"; }},
      {"delta_update.version_from", [](auto& j) { j["delta_update"]["version_from"] = "0.9.0"; }},
      {"delta_update.version_to", [](auto& j) { j["delta_update"]["version_to"] = "1.2.0"; }},
      {"delta_update.patch_url", [](auto& j) { j["delta_update"]["patch_url"] = "https://elsewhere.example/p"; }},
      {"delta_update.patch_size", [](auto& j) { j["delta_update"]["patch_size"] = 1 << 30; }},
      {"delta_update.patch_sha256", [](auto& j) { j["delta_update"]["patch_sha256"] = std::string(64, '0'); }},
      {"delta_update.full_size", [](auto& j) { j["delta_update"]["full_size"] = 1; }},
      {"delta_update removed", [](auto& j) { j.erase("delta_update"); }},
      {"a key added", [](auto& j) { j["mirror"] = "https://elsewhere.example/"; }},
  };
  // The refusals below mean something only if the same path accepts the untouched feed first.
  ASSERT_TRUE(launcherReads(good)) << "the genuine feed";
  for (const auto& [name, edit] : edits) {
    SCOPED_TRACE(name);
    const fs::path dir = work / "releases" / "tampered";
    fs::remove_all(dir);
    fs::copy(good, dir);
    VerifyOptions o{.folder = dir, .publicKey = publicKey, .previous = oldRel->executable};
    editFeed(edit)(dir, o);
    VerifyReport r = verifyRelease(o);
    EXPECT_TRUE(hasProblem(r, "signature")) << problems(r);
    auto read = launcherReads(dir);
    ASSERT_FALSE(read) << "the launcher took it";
    // The message must be the one about the signature for each row, even where the edited value
    // would be wrong in itself. That shows the signature is checked before the values are judged.
    EXPECT_EQ(read.error().message(), "update feed signature verification failed");
  }

  // The command line: silent success, loud failure naming the field.
  Ran pass = runTool({"verify", good.string(), keyFile().string() + ".pub"});
  EXPECT_EQ(pass.code, 0) << pass.out;
  EXPECT_NE(pass.out.find("verified"), std::string::npos) << pass.out;
  Ran wrongKey = runTool({"verify", good.string(), encodeBase64(std::string(32, '\x01'))});
  EXPECT_EQ(wrongKey.code, 1) << wrongKey.out;
  EXPECT_NE(wrongKey.out.find("FAILED signature: "), std::string::npos) << wrongKey.out;
  // Without a key nothing was checked, so nothing is "verified" unless asked.
  Ran noKey = runTool({"verify", good.string()});
  EXPECT_EQ(noKey.code, 1) << noKey.out;
  EXPECT_NE(noKey.out.find("FAILED public key: "), std::string::npos) << noKey.out;
  // Leaving the signature out has to be asked for, and the output still says that it was not
  // checked.
  Ran unsignedOk = runTool({"verify", good.string(), "--unsigned"});
  EXPECT_EQ(unsignedOk.code, 0) << unsignedOk.out;
  EXPECT_NE(unsignedOk.out.find("signature NOT checked"), std::string::npos) << unsignedOk.out;
}

// Two builds of the launcher, differing in their version; a release of the
// newer one with a patch from the older, served locally; the older launcher
// updates from it by the patch and the newer one answers on its port.
// A smallest PE32+ image: headers and one section holding `code`, enough
// for osslsigncode to sign and verify.
std::string peImage(const std::string& code) {
  // Rounds the code up to the file alignment of 512 bytes: 1 byte gives 512, 513 bytes give 1024
  // and an empty string gives 0.
  const std::uint32_t raw = static_cast<std::uint32_t>((code.size() + 0x1ff) & ~std::size_t{0x1ff});
  // The headers take the first 0x200 bytes and the section the rest. Fields not set below stay
  // zero, as does the padding after the code.
  std::string b(0x200 + raw, '\0');
  // PE fields are little-endian whatever the machine that runs the test, so the bytes are placed
  // one by one. 0x8664 is stored as 64 86.
  auto put16 = [&](std::size_t at, std::uint16_t v) { b[at] = char(v); b[at + 1] = char(v >> 8); };
  auto put32 = [&](std::size_t at, std::uint32_t v) { put16(at, std::uint16_t(v)); put16(at + 2, std::uint16_t(v >> 16)); };
  b[0] = 'M', b[1] = 'Z';
  // The field at 0x3c of the DOS header gives the offset of the PE signature, which follows at
  // once at 0x40.
  put32(0x3c, 0x40);
  // The length is given because the text holds zero bytes; without it the string would end after
  // "PE".
  b.replace(0x40, 4, std::string("PE\0\0", 4));
  put16(0x44, 0x8664), put16(0x46, 1), put16(0x54, 0xf0), put16(0x56, 0x22);  // machine, sections, optional header
  // The optional header begins after the 4 bytes of signature and the 20 of the file header: 0x40
  // + 24 = 0x58.
  const std::size_t o = 0x58;
  put16(o, 0x20b), put32(o + 16, 0x1000);                                  // PE32+, entry point
  put32(o + 24, 0x40000000), put32(o + 28, 1);                              // image base
  put32(o + 32, 0x1000), put32(o + 36, 0x200), put16(o + 48, 6);            // alignments, subsystem version
  // The image size counts in pages of 0x1000: one for the headers plus the section rounded up.
  // With 0x200 bytes of code that is 0x1000 + 0x1000 = 0x2000.
  put32(o + 56, 0x1000 + ((raw + 0xfff) & ~0xfffu)), put32(o + 60, 0x200);  // image and header sizes
  // The 16 data directories of 8 bytes each follow 112 bytes of fields, which makes the 0xf0
  // written above as the size of this header. They stay zero, the one for certificates among them,
  // so the image starts out unsigned.
  put16(o + 68, 3), put32(o + 108, 16);                                     // console, data directories
  // The section table follows the optional header, at 0x58 + 0xf0 = 0x148. Its single entry of 40
  // bytes ends at 0x170, well inside the 0x200 kept for headers.
  const std::size_t s = o + 0xf0;
  b.replace(s, 5, ".text");
  // Size in memory, address in memory, size in the file and offset in the file. The address must
  // be the entry point set above, and the offset must be where the code is copied below.
  put32(s + 8, raw), put32(s + 12, 0x1000), put32(s + 16, raw), put32(s + 20, 0x200);
  put32(s + 36, 0x60000020);
  b.replace(0x200, code.size(), code);
  return b;
}

// A code-signing CA made with the openssl CLI, and a certificate from it
// in a password-protected PKCS#12 file.
class AuthenticodeTest : public ReleaseTest {
 protected:
  // Adds the signing material to the base's key pair: two CAs, a signer from the first of them,
  // and two small Windows programs. The base has to run first, since the release key and its path
  // come from there.
  void SetUp() override {
    ReleaseTest::SetUp();
    const fs::path d = work / "pki";
    fs::create_directories(d);
    writeFile(d / "pass", password);
    fs::permissions(d / "pass", fs::perms::owner_read | fs::perms::owner_write);
    // Runs in the pki folder, so the file names in the calls below are relative to it. A failed
    // ASSERT leaves only this function, not SetUp.
    auto ossl = [&](std::vector<std::string> args) {
      auto r = platform::runCapture("openssl", args, d, {});
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_EQ(r->exitCode, 0) << r->output;
    };
    // Both CAs are made alike and only "ca" signs the signer. The other one is there to be a CA
    // that the certificate does not lead to.
    for (const std::string name : {"ca", "other-ca"})
      ossl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".pem",
            "-subj", "/CN=" + name, "-days", "2", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign"});
    // A leaf certificate that may sign code but not other certificates, issued by "ca" in a single
    // step.
    ossl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "signer.key", "-out", "signer.pem",
          "-subj", "/CN=Velloran test signer", "-days", "2", "-CA", "ca.pem", "-CAkey", "ca.key",
          "-addext", "basicConstraints=critical,CA:FALSE", "-addext", "keyUsage=critical,digitalSignature",
          "-addext", "extendedKeyUsage=codeSigning"});
    // The file holds the key, its certificate and the CA's. The password is read from the file
    // "pass", the same one that a test later hands to the release tool.
    ossl({"pkcs12", "-export", "-inkey", "signer.key", "-in", "signer.pem", "-certfile", "ca.pem", "-out",
          "signer.p12", "-passout", "file:pass"});

    // Different texts and seeds keep the two programs apart, so a mix-up of the files would show.
    launcher = peImage("launcher " + test::patternBody(40 * 1024, 3));
    bspatch = peImage("bspatch " + test::patternBody(8 * 1024, 4));
    fs::create_directories(work / "win");
    writeFile(work / "win" / "velloran-launcher.exe", launcher);
    writeFile(work / "win" / "bspatch.exe", bspatch);
  }

  fs::path pki(const char* name) const { return work / "pki" / name; }

  // A Windows release without Authenticode. Each call needs an output folder of its own, because a
  // folder is written once.
  std::vector<std::string> makeArgs(const fs::path& out) const {
    return {"make", "--version", "2.0.0", "--exe", (work / "win" / "velloran-launcher.exe").string(),
            "--bspatch", (work / "win" / "bspatch.exe").string(), "--base-url", "http://127.0.0.1:1/l",
            "--key", keyFile().string(), "--out", out.string()};
  }

  // Adds the certificate and the CA to check against, but no password: the caller gives that by
  // file or by environment, and a test can give a wrong one.
  std::vector<std::string> signedMakeArgs(const fs::path& out) const {
    auto args = makeArgs(out);
    args.insert(args.end(), {"--sign-pkcs12", pki("signer.p12").string(), "--authenticode-ca", pki("ca.pem").string()});
    return args;
  }

  // The blank in it has to survive both the password file and the environment variable.
  const std::string password = "correct horse";
  std::string launcher, bspatch;
};

// The order of work inside make is what counts here: the executables are signed first and the
// feed's digest and size are taken afterwards. Taken the other way round, the feed would describe
// a file that is not the one published.
TEST_F(AuthenticodeTest, SignedBeforeDigestsAndCheckedAgainstTheCA) {
  // The password from an owner-only file, or from the environment.
  auto fromFile = signedMakeArgs(work / "rel");
  fromFile.insert(fromFile.end(), {"--sign-pass-file", pki("pass").string()});
  Ran made = runTool(fromFile);
  ASSERT_EQ(made.code, 0) << made.out;
  EXPECT_NE(made.out.find("ok: Authenticode signature of velloran-launcher.exe"), std::string::npos) << made.out;
  EXPECT_NE(made.out.find("ok: Authenticode signature of bspatch.exe"), std::string::npos) << made.out;
  // The same release with the password from the environment, in a second folder because the first
  // is no longer empty.
  Ran fromEnv = runTool(signedMakeArgs(work / "rel-env"), {std::string(kSigningPasswordVariable) + "=" + password});
  ASSERT_EQ(fromEnv.code, 0) << fromEnv.out;

  const fs::path rel = work / "rel";
  for (const char* exe : {"velloran-launcher.exe", "bspatch.exe"}) {
    auto has = hasAuthenticode(rel / exe);
    ASSERT_TRUE(has) << has.error().message();
    EXPECT_TRUE(*has) << exe;
    // Signing has to work on the copy in the release folder; the input files stay unsigned and can
    // be used again.
    EXPECT_FALSE(*hasAuthenticode(work / "win" / exe)) << "the build itself is left as it was";
  }
  // The feed's digest and size are those of the signed file.
  auto feed = nlohmann::json::parse(readFile(rel / "version.json"));
  EXPECT_EQ(feed["checksum"], *sha256File(rel / "velloran-launcher.exe"));
  EXPECT_EQ(feed["size"], fs::file_size(rel / "velloran-launcher.exe"));
  // An Authenticode signature is added to the file, so the signed one is larger than the build.
  // This shows that the size compared above is not that of the input.
  EXPECT_GT(fs::file_size(rel / "velloran-launcher.exe"), launcher.size());

  VerifyOptions o{.folder = rel, .publicKey = publicKey, .authenticodeCA = pki("ca.pem")};
  EXPECT_TRUE(verifyRelease(o).ok()) << problems(verifyRelease(o));
  Ran verified = runTool({"verify", rel.string(), publicKey, "--authenticode-ca", pki("ca.pem").string(),
                          "--require-authenticode"});
  EXPECT_EQ(verified.code, 0) << verified.out;

  // A CA the certificate does not chain to.
  o.authenticodeCA = pki("other-ca.pem");
  // The signatures are intact but lead to another CA, and the report names each of the two files.
  VerifyReport other = verifyRelease(o);
  EXPECT_TRUE(hasProblem(other, "velloran-launcher.exe")) << problems(other);
  EXPECT_TRUE(hasProblem(other, "bspatch.exe")) << problems(other);

  // Changed after signing: bspatch.exe has no digest in the feed, so its
  // signature alone tells.
  o.authenticodeCA = pki("ca.pem");
  std::string changed = readFile(rel / "bspatch.exe");
  // Offset 0x210 is 16 bytes into the section, which starts at 0x200. The headers stay whole, so
  // the file still reads as a signed image and only its contents no longer fit the signature.
  changed[0x210] ^= 1;
  writeFile(rel / "bspatch.exe", changed);
  VerifyReport tampered = verifyRelease(o);
  // Exactly one problem: the launcher beside it still verifies, and the feed says nothing about
  // bspatch.exe.
  ASSERT_EQ(tampered.problems.size(), 1u) << problems(tampered);
  EXPECT_EQ(tampered.problems[0].field, "bspatch.exe");
  EXPECT_NE(tampered.problems[0].message.find("does not verify"), std::string::npos) << problems(tampered);

  // An unsigned one beside a signed one.
  writeFile(rel / "bspatch.exe", bspatch);
  // requireAuthenticode is not set here, and an unsigned file beside a signed one is a problem all
  // the same.
  VerifyReport mixed = verifyRelease(o);
  ASSERT_TRUE(hasProblem(mixed, "bspatch.exe")) << problems(mixed);
  EXPECT_FALSE(hasProblem(mixed, "velloran-launcher.exe")) << problems(mixed);
}

// Takes three situations apart: a release nobody asked to sign, one whose signing fails, and a
// platform that cannot be signed this way.
TEST_F(AuthenticodeTest, UnsignedOrUnsignableIsRefused) {
  // Unsigned: fine unless signing is demanded.
  Ran plain = runTool(makeArgs(work / "plain"));
  ASSERT_EQ(plain.code, 0) << plain.out;
  VerifyOptions o{.folder = work / "plain", .publicKey = publicKey};
  EXPECT_TRUE(verifyRelease(o).ok()) << problems(verifyRelease(o));
  // The same folder, now judged with signing demanded; nothing on disk has changed since it
  // passed.
  o.requireAuthenticode = true;
  VerifyReport demanded = verifyRelease(o);
  EXPECT_TRUE(hasProblem(demanded, "velloran-launcher.exe")) << problems(demanded);
  EXPECT_TRUE(hasProblem(demanded, "bspatch.exe")) << problems(demanded);
  Ran cli = runTool({"verify", (work / "plain").string(), publicKey, "--require-authenticode"});
  EXPECT_EQ(cli.code, 1) << cli.out;
  EXPECT_NE(cli.out.find("FAILED velloran-launcher.exe: has no Authenticode signature"), std::string::npos) << cli.out;

  // Signing that fails leaves no folder to publish.
  struct Case {
    // A row without extra arguments uses the usual certificate and only changes the environment. A
    // row with extra arguments names its own way to sign.
    const char* what;
    std::vector<std::string> extra;
    std::vector<std::string> env;
  };
  const std::vector<Case> cases{
      {"wrong password", {}, {std::string(kSigningPasswordVariable) + "=wrong"}},
      {"no such certificate", {"--sign-pkcs12", (work / "none.p12").string()}, {}},
      {"token without its key", {"--sign-pkcs11-module", "/nonexistent/p11.so", "--sign-cert", "pkcs11:object=c"}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new folder for each case (failed0, failed1, failed2), so that a refusal cannot come from
    // what an earlier case left behind.
    const fs::path out = work / fmt::format("failed{}", n++);
    auto args = c.extra.empty() ? signedMakeArgs(out) : makeArgs(out);
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Ran r = runTool(args, c.env);
    EXPECT_NE(r.code, 0) << c.what << "\n" << r.out;
    // The feed is what makes a folder usable to launchers, so its absence is the thing to check.
    EXPECT_FALSE(fs::exists(out / "version.json")) << c.what;
  }
  // Authenticode is for Windows builds.
  writeFile(work / "linux-build", "not a PE file");
  // The platform is given, since the file cannot tell it. The certificate file is a real one, so
  // it is the platform that causes the refusal.
  ReleaseOptions linux{.version = "2.0.0", .executable = work / "linux-build", .baseURL = "http://127.0.0.1:1/l",
                       .platform = "linux-x64",
                       .authenticode = AuthenticodeSigner{.pkcs12 = pki("signer.p12")},
                       .outDir = work / "linux"};
  auto refused = makeRelease(linux, key());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("for Windows builds"), std::string::npos) << refused.error().message();
}

// The whole way with real programs: make an old and a new release, publish the new one, start the
// old launcher and let it update itself. Its steps depend on each other, so nearly all of them are
// ASSERTs.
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
    // Writes a stripped copy and leaves the built launcher as it is. The copies are also what the
    // installed file is compared with after the update.
    auto r = platform::runCapture("strip", {"-o", (work / dir / "velloran-launcher").string(), from}, {}, {});
    ASSERT_TRUE(r && r->exitCode == 0) << (r ? r->output : r.error().message());
  }
  writeFile(work / "notes.txt", "New version\n");
  test::TestHttpServer host;
  // Published as the README says: this platform's folder below the base URL.
  const fs::path published = work / "published";
  // The folder is named now and filled later: the releases need the host's address for the URLs
  // that get signed, so the host has to exist before they are made.
  host.serveDirectory(published);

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
  // make checks its own result, so the word stands in its output before verify is run by hand.
  EXPECT_NE(newRel.out.find("verified"), std::string::npos) << newRel.out;
  // The old build is not named; it is found through the folder beside this one, which carries the
  // old version as its name.
  Ran verified = runTool({"verify", (releases / VL_NEW_VERSION).string(), publicKey});
  ASSERT_EQ(verified.code, 0) << verified.out;
  const std::string platformDir = std::string("/") + updater::kPlatform;
  EXPECT_NE(newRel.out.find("the feed is " + host.origin() + platformDir + "/version.json"), std::string::npos)
      << newRel.out;
  fs::create_directories(published);
  fs::copy(releases / VL_NEW_VERSION, published / updater::kPlatform);
  // Begins with a slash, so it serves both as the path of a request and as the end of a file path
  // below the published folder.
  const std::string patchPath =
      fmt::format("{}/velloran-launcher-{}-to-{}.patch", platformDir, VL_OLD_VERSION, VL_NEW_VERSION);
  ASSERT_TRUE(fs::exists(published.string() + patchPath)) << newRel.out;

  // The older launcher as its release published it, with the matching public key.
  test::TempDir root;
  test::TempDir logs;
  const fs::path exe = root / "velloran-launcher";
  // A copy in a root of its own, because the update replaces this very file.
  fs::copy_file(releases / VL_OLD_VERSION / "velloran-launcher", exe);
  const auto port = static_cast<std::uint16_t>(test::freePort());
  // The doubled braces are fmt's way of writing single ones. The public key must be the one whose
  // private half signed the release, or the feed would be refused.
  writeFile(root / "config" / "settings.json",
            fmt::format(R"({{"port": {}, "update_feed_url": "{}", "update_public_key": "{}"}})", port,
                        host.url(platformDir + "/version.json"), publicKey));
  writeFile(root / "manifest.json", R"({"version":"1.5.0","resources":{}})");
  auto logText = [&] { return readFile(logs / "stdout.txt") + readFile(logs / "stderr.txt"); };
  auto check = [&] { return test::httpRequest(port, "GET", "/api/update/check"); };
  // After the update a launcher runs that is not the process `old` holds; both share this path.
  // Declared before `old`, the reaper is destroyed after it.
  test::ProcessReaper reaper{fs::canonical(exe)};

  test::LauncherProcess old(exe, {}, logs.path(), {"BROWSER=/bin/true"}, true);
  ASSERT_TRUE(test::eventually([&] {
    // While the launcher is still starting the request itself fails, which counts as "not yet" and
    // not as an error.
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
  // The old launcher has to end by itself with status 0, as the file is waited for only after
  // that.
  EXPECT_EQ(old.wait(), 0) << logText();
  // Compared byte by byte with the new build: the patched file must equal what a full download
  // would have given.
  ASSERT_TRUE(test::eventually([&] { return readFile(exe) == readFile(work / "next" / "velloran-launcher"); }))
      << logText();

  // The newer launcher answers: the feed's version is its own now.
  ASSERT_TRUE(test::eventually([&] {
    auto r = check();
    return r && r->status == 200 && r->body.find("\"update_available\":false") != std::string::npos;
  })) << logText();
  // Together these counts prove the route: the patch was fetched exactly once and the full build
  // not at all. A silent fall back to the full download would give the same file and pass the
  // checks above.
  EXPECT_EQ(host.requestCount(patchPath), 1);
  EXPECT_EQ(host.requestCount(platformDir + "/velloran-launcher"), 0) << "the full build was fetched";
  // Dropped once the new launcher answered (the script asks a moment later).
  EXPECT_TRUE(test::eventually([&] { return !fs::exists(root / "velloran-launcher.backup"); }));
  EXPECT_NE(logText().find("Delta update applied"), std::string::npos) << logText();
  auto version = platform::runCapture(exe.string(), {"version"}, {}, {});
  ASSERT_TRUE(version);
  EXPECT_EQ(version->output, fmt::format("Velloran Launcher v{}\n", VL_NEW_VERSION));
}

// An older launcher with the public key, facing releases that must not
// replace it: each time the old launcher stays in place and answers, and
// its log says why.
class RefusedUpdateTest : public ReleaseTest {
 protected:
  // A fatal failure in the base's SetUp only returns from there, so it is looked for before going
  // on. The feed URL is fixed here once, and publish later changes what lies behind it.
  void SetUp() override {
    ReleaseTest::SetUp();
    if (HasFatalFailure()) return;
    auto r = platform::runCapture("strip", {"-o", exe().string(), VL_LAUNCHER_EXE}, {}, {});
    ASSERT_TRUE(r && r->exitCode == 0) << (r ? r->output : r.error().message());
    port = static_cast<std::uint16_t>(test::freePort());
    host.serveDirectory(work / "published");
    writeFile(root / "config" / "settings.json",
              fmt::format(R"({{"port": {}, "update_feed_url": "{}", "update_public_key": "{}"}})", port,
                          host.url(std::string("/rel/") + updater::kPlatform + "/version.json"), publicKey));
    writeFile(root / "manifest.json", R"({"version":"1.5.0","resources":{}})");
    // Kept to show after each refusal that the installed file is unchanged.
    oldBytes = readFile(exe());
  }

  fs::path exe() const { return root / "velloran-launcher"; }

  // A signed release of `build` as `version` for `platformName`, published
  // below /rel as the README says; this launcher's feed URL names its own
  // platform's folder, and gets that release's feed whatever its platform.
  void publish(const std::string& version, const std::string& build, const std::string& platformName,
               const std::string& exeName = "velloran-launcher") {
    // Both folders go first: make refuses a folder that is not empty, and a file of the last case
    // must not be served in this one.
    fs::remove_all(work / "published");
    fs::remove_all(work / "build");
    fs::create_directories(work / "build");
    writeFile(work / "build" / exeName, build);
    // The build may be a shell script that the launcher will try to run, so it needs the execute
    // bit.
    fs::permissions(work / "build" / exeName, fs::perms::owner_all);
    writeFile(work / "build" / "bspatch.exe", "bspatch");
    // Follows the addresses the tool writes into the feed: Windows files directly below the base
    // URL, others in a folder named after the platform, such as rel/linux-x64.
    const fs::path out = platformName == "windows-x64" ? work / "published" / "rel"
                                                       : work / "published" / "rel" / platformName;
    Ran made = runTool({"make", "--version", version, "--exe", (work / "build" / exeName).string(), "--platform",
                        platformName, "--bspatch", (work / "build" / "bspatch.exe").string(), "--base-url",
                        host.origin() + "/rel", "--out", out.string(), "--key", keyFile().string()});
    // Leaves only this function when it fails, so callers look at HasFatalFailure before they go
    // on.
    ASSERT_EQ(made.code, 0) << made.out;
    const fs::path mine = work / "published" / "rel" / updater::kPlatform;
    // A release for another platform lies where this launcher does not look. Only its feed is
    // copied to this launcher's folder, so the launcher reads a genuine, signed feed that is meant
    // for someone else.
    if (out != mine) {
      fs::create_directories(mine);
      fs::copy_file(out / "version.json", mine / "version.json");
    }
  }

  std::string logText() const { return readFile(logs / "stdout.txt") + readFile(logs / "stderr.txt"); }
  Result<test::TestResponse> request(const char* method, const char* path) {
    return test::httpRequest(port, method, path, {}, "");
  }
  // A request that gets no response counts as false, so this can be polled while the launcher
  // starts.
  bool answers() {
    auto r = request("GET", "/api/status");
    return r && r->status == 200;
  }

  test::TempDir root;
  test::TempDir logs;
  test::TestHttpServer host;
  std::uint16_t port = 0;
  std::string oldBytes;
};

// One running launcher meets all the cases in turn. Each round therefore also shows that the
// refusal before it left the launcher able to check, download and answer again.
TEST_F(RefusedUpdateTest, BuildsThatCannotRunHereOrAreOlderOrTooLarge) {
  const std::string linux = updater::kPlatform;
  const std::string next = VL_NEW_VERSION;
  struct Case {
    const char* name;
    std::string version, build, platform, exeName;
    // Runs after publish, when the feed is already signed, and may be empty.
    std::function<void()> after;  // what the host does to the published folder
    int status;
    std::string body;  // the start of the apply's answer
    // An empty text means that the log is not looked at for this case.
    std::string logged;
  };
  // Prints the line a real launcher prints for "version", so the cases that use it are refused for
  // their own reason and not because the build does not run.
  const std::string script = fmt::format("#!/bin/sh\necho 'Velloran Launcher v{}'\n", next);
  const Case cases[] = {
      // A Windows executable published as a Linux release: signed, digest right.
      {"a Windows build in a Linux feed", next, "MZ" + test::patternBody(64 * 1024), linux, "velloran-launcher",
       {}, 500, "Download failed: the new launcher does not run: ", "[Updater] Update to " + next + " refused: "},
      {"a build that fails to start", next, "#!/bin/sh\nexit 1\n", linux, "velloran-launcher", {}, 500,
       "Download failed: the new launcher does not run: ", "refused: the new launcher does not run: "},
      {"a feed for the other platform", next, script, "windows-x64", "velloran-launcher.exe", {}, 500,
       "Update check failed: this update is for windows-x64", ""},
      {"an older version", "0.9.0", script, linux, "velloran-launcher", {}, 400,
       fmt::format("refusing to go back from {} to 0.9.0", VL_OLD_VERSION), ""},
      {"a download larger than declared", next, script, linux, "velloran-launcher",
       [&] {
         // The feed was signed with the script's size, and the file served is now 1 MiB longer.
         // The expected message quotes the declared size, not the one received.
         writeFile(work / "published" / "rel" / linux / "velloran-launcher", script + std::string(1 << 20, '#'));
       },
       500, fmt::format("Download failed: failed to save update: larger than the declared {} bytes", script.size()),
       ""},
  };
  test::ProcessReaper reaper{fs::canonical(exe())};
  test::LauncherProcess old(exe(), {}, logs.path(), {"BROWSER=/bin/true"}, true);
  ASSERT_TRUE(test::eventually([&] { return answers(); })) << logText();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.version, c.build, c.platform, c.exeName);
    if (HasFatalFailure()) return;
    if (c.after) c.after();
    auto applied = request("POST", "/api/update/apply");
    ASSERT_TRUE(applied) << logText();
    EXPECT_EQ(applied->status, c.status) << applied->body;
    // Only the start is compared, since some answers go on with details of why the program could
    // not be run.
    EXPECT_TRUE(applied->body.starts_with(c.body)) << applied->body;
    if (!c.logged.empty()) EXPECT_NE(logText().find(c.logged), std::string::npos) << logText();
    // Nothing moved, nothing left behind, and the old launcher serves on.
    EXPECT_TRUE(old.running());
    // The status alone would not show a half-done swap, so the file, the backup and the download
    // folder are each looked at.
    EXPECT_EQ(readFile(exe()), oldBytes);
    EXPECT_FALSE(fs::exists(root / "velloran-launcher.backup"));
    EXPECT_TRUE(!fs::exists(root / "temp" / "update") || fs::is_empty(root / "temp" / "update"));
    EXPECT_TRUE(answers());
  }
}

// A new build that passes every check, answers "version", and is killed
// as soon as it starts: the script puts the old launcher back and starts
// it, and the old launcher says why and offers that version no more.
TEST_F(RefusedUpdateTest, NewLauncherKilledAtStartIsRolledBack) {
  const std::string next = VL_NEW_VERSION;
  // Asked for its version the script answers as the new launcher would, which gets it through the
  // checks. Started in any other way it kills itself with SIGKILL, so it can neither answer nor
  // clean up.
  publish(next,
          fmt::format("#!/bin/sh\nif [ \"$1\" = version ]; then echo 'Velloran Launcher v{}'; exit 0; fi\n"
                      "kill -KILL $$\n",
                      next),
          updater::kPlatform);
  ASSERT_FALSE(HasFatalFailure());
  test::ProcessReaper reaper{fs::canonical(exe())};
  test::LauncherProcess old(exe(), {}, logs.path(), {"BROWSER=/bin/true"}, true);
  ASSERT_TRUE(test::eventually([&] { return answers(); })) << logText();
  auto applied = request("POST", "/api/update/apply");
  ASSERT_TRUE(applied) << logText();
  // Applying succeeds, unlike in the test above: the fault shows only after the old launcher has
  // handed over.
  ASSERT_EQ(applied->status, 200) << applied->body << logText();
  EXPECT_EQ(old.wait(), 0) << logText();

  // The old launcher again, at its path, answering.
  const std::string why = fmt::format(
      "[Updater] The update to {} was rolled back: the new launcher ended before it answered at "
      "http://127.0.0.1:{}/api/launcher; it is not offered again",
      next, port);
  // The message holds the address that was waited on, with this launcher's port. It can be written
  // only once the old launcher runs again, so finding it also marks the end of the rollback.
  ASSERT_TRUE(test::eventually([&] { return logText().find(why) != std::string::npos; })) << logText();
  ASSERT_TRUE(test::eventually([&] { return answers(); })) << logText();
  EXPECT_EQ(readFile(exe()), oldBytes);
  EXPECT_FALSE(fs::exists(root / "velloran-launcher.backup"));
  EXPECT_TRUE(test::eventually([&] { return !fs::exists(root / "temp" / "update.sh"); }));
  auto checked = request("GET", "/api/update/check");
  ASSERT_TRUE(checked);
  // The feed still offers the newer version, so "false" here means that the launcher remembers the
  // version it rolled back from.
  EXPECT_NE(checked->body.find("\"update_available\":false"), std::string::npos) << checked->body;
  // Exactly one process runs from this path: the launcher is back, and it was not started twice.
  EXPECT_EQ(test::processesRunning(fs::canonical(exe())).size(), 1u);
}

}  // namespace
}  // namespace vl::release
