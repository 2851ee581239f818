// Windows file handling of the pipeline: files that another process holds
// open (as a virus scanner does), paths past 260 characters, and the
// executable's application manifest.

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "common/sha256.hpp"
#include "download/manager.hpp"
#include "download/pipeline.hpp"
#include "support/support.hpp"
#include "support/test_http_server.hpp"
#include "support/zip_writer.hpp"
#include "sys/text.hpp"

namespace vl::download {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::LogCapture;
using test::TempDir;
using test::TestHttpServer;
namespace fs = std::filesystem;

// Wording shared by the log line and the returned error; the tests search for it in both.
constexpr std::string_view kHeld = "is held by another program (often an antivirus scan)";

fs::path besideThisProgram(const wchar_t* name) {
  // Large enough for a path beyond MAX_PATH. The call returns the length without the terminator,
  // and the resize cuts the buffer to that.
  std::wstring self(32768, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  return fs::path(self).parent_path() / name;
}

// vl-file-holder holding `file` in a process of its own.
class Holder {
 public:
  // The helper gets the file and the hold time on its command line and signals through a marker
  // file beside the held one. The constructor returns once the marker exists, the helper has
  // exited or the wait has run out, so callers must check holding() before relying on the lock.
  Holder(const fs::path& file, std::chrono::milliseconds hold) {
    const fs::path os = sys::osPath(file);
    const fs::path marker = fs::path(os.native() + L".held");
    std::error_code gone;
    // A leftover marker would end the wait below at once, before the new process has opened the
    // file. One test holds the same target twice.
    fs::remove(marker, gone);  // an earlier holder's
    // The paths are quoted because they may contain spaces. The string must be writable, as
    // CreateProcessW may modify its command line buffer.
    std::wstring cmd = L"\"" + besideThisProgram(L"vl-file-holder.exe").native() + L"\" \"" +
                       os.native() + L"\" " + std::to_wstring(hold.count());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    started_ = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              &si, &pi);
    if (!started_) return;
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    // Waiting for an exit as well avoids sitting out the full wait when the helper fails at once.
    // The second check then turns an early exit into false, even if the marker had appeared. After
    // a timeout process_ stays set, so the destructor still ends the helper.
    started_ = test::eventually([&] {
      std::error_code ec;
      return fs::exists(marker, ec) || WaitForSingleObject(process_, 0) == WAIT_OBJECT_0;
    }) && WaitForSingleObject(process_, 0) != WAIT_OBJECT_0;
  }
  ~Holder() { release(); }
  bool holding() const { return started_; }
  // TerminateProcess returns before the process is gone, so the wait is what guarantees that its
  // file handles are closed. Clearing process_ makes a second call, such as the destructor's, do
  // nothing.
  void release() {
    if (process_ == nullptr) return;
    TerminateProcess(process_, 0);
    WaitForSingleObject(process_, INFINITE);
    CloseHandle(process_);
    process_ = nullptr;
  }
  // Lets the helper finish its hold time by itself, for at most 30 s, and keeps the handle for
  // release to close. True at once when there is no process.
  bool waitGone() { return process_ == nullptr || WaitForSingleObject(process_, 30000) == WAIT_OBJECT_0; }

 private:
  HANDLE process_ = nullptr;
  bool started_ = false;
};

// Size and digest are taken from body, so the entry describes exactly what the server should
// deliver; a test gets a mismatch by planting other bytes at the target.
json resource(const std::string& target, const std::string& body, const std::string& url) {
  return json{{"size", body.size()},
              {"urls", json::array({json{{"url", url}, {"source", "primary"}, {"region", "test"}}})},
              {"sha256", test::sha256Hex(body)},
              {"target_path", target},
              {"priority", "blocking"}};
}

class WindowsFiles : public ::testing::Test {
 protected:
  Options fastOptions() {
    Options o;
    o.progressInterval = 5ms;
    o.retryPauses = {1ms, 2ms};
    // Waits on a held file start at 10 ms and are capped at 200 ms each, within 10 s overall. That
    // covers the 2 s hold below; tests that need a timeout lower the limit.
    o.heldFiles = {.limit = 10s, .firstPause = 10ms, .maxPause = 200ms};
    o.failedSaveRetry = 20ms;
    return o;
  }
  std::unique_ptr<DownloadManager> makeManager(const json& resources, Options opts) {
    json m{{"version", "1"}, {"resources", resources}};
    test::writeFile(root / "manifest.json", m.dump());
    auto mgr = DownloadManager::NewDownloadManager(root / "manifest.json", root / "state.json",
                                                   root.path(), 0, std::move(opts));
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded here and
    // callers check for null.
    EXPECT_TRUE(mgr.has_value()) << (mgr ? "" : mgr.error().message());
    return mgr ? std::move(*mgr) : nullptr;
  }

  TempDir root;
  TestHttpServer srv;
  LogCapture logs;
};

// A file of the declared size but the wrong digest sits at the target and
// must go; another process holds it.
TEST_F(WindowsFiles, HeldFileIsRemovedOnceReleasedOrFailsPastTheLimit) {
  const std::string body = test::patternBody(100000);
  srv.addBody("/model.bin", body);
  const fs::path target = root / "models" / "model.bin";
  const json resources{{"model", resource("models/model.bin", body, srv.url("/model.bin"))}};
  // Same length as body, so a size comparison cannot reveal it and the digest decides.
  const std::string wrong(body.size(), 'x');

  {  // Let go after 2 s: the run waits and completes.
    fs::create_directories(target.parent_path());
    test::writeFile(target, wrong);
    Holder holder(target, 2000ms);
    ASSERT_TRUE(holder.holding());
    auto mgr = makeManager(resources, fastOptions());
    ASSERT_TRUE(mgr);
    auto r = downloadResource(*mgr, Context{}, "model");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(test::readFile(target), body);
    // One message for the whole wait, however many attempts it takes. It is counted here because
    // the capture also covers the second half of the test.
    EXPECT_EQ(logs.countContaining(kHeld), 1);
  }

  // Held past the limit: the run fails naming the file, which stays with
  // its record; the next run, with the file free, completes. A fresh state
  // file, or the first run's record would skip the resource.
  fs::remove(root / "state.json");
  test::writeFile(target, wrong);
  // Ten minutes is longer than the test needs, so this hold ends through release() and not by
  // itself.
  Holder holder(target, 600000ms);
  ASSERT_TRUE(holder.holding());
  Options opts = fastOptions();
  opts.heldFiles.limit = 300ms;
  auto mgr = makeManager(resources, opts);
  ASSERT_TRUE(mgr);
  auto r = downloadResource(*mgr, Context{}, "model");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find(std::string(kHeld)), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find("model.bin"), std::string::npos) << r.error().message();
  EXPECT_EQ(mgr->state().getResource("model")->Status, kStatusFailed);
  // The helper blocks removal but not reading, so the content can be checked while it still holds
  // the file.
  EXPECT_EQ(test::readFile(target), wrong);
  holder.release();
  // The same manager is used again: a failed record must not keep the resource from being tried
  // once more.
  auto again = downloadResource(*mgr, Context{}, "model");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(test::readFile(target), body);
}

// state.json held while a download finishes: every save in that time fails,
// and once the holder lets go the file holds the final record.
TEST_F(WindowsFiles, HeldStateFileCatchesUpWithTheFinalRecord) {
  const std::string body = test::patternBody(200000);
  srv.addBody("/model.bin", body);
  Options opts = fastOptions();
  // Shorter than the 1500 ms hold, so a save gives up while the file is still held instead of
  // waiting it out.
  opts.heldFiles.limit = 50ms;
  auto mgr = makeManager(json{{"model", resource("model.bin", body, srv.url("/model.bin"))}}, opts);
  ASSERT_TRUE(mgr);
  // Creates state.json, since the holder needs an existing file to open.
  ASSERT_TRUE(mgr->state().save());
  Holder holder(root / "state.json", 1500ms);
  ASSERT_TRUE(holder.holding());
  auto r = downloadResource(*mgr, Context{}, "model");
  // A state file that cannot be written must not fail the download; the record in memory is
  // already final at this point.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(mgr->state().getResource("model")->Status, kStatusCompleted);
  ASSERT_TRUE(holder.waitGone());
  // The test makes no further save call, so the completed record has to reach the disk through the
  // manager's own retry, set to 20 ms in fastOptions.
  ASSERT_TRUE(test::eventually([&] {
    auto text = test::readFile(root / "state.json");
    return text.find("\"completed\"") != std::string::npos;
  })) << test::readFile(root / "state.json");
  EXPECT_TRUE(logs.contains("[StateFile] Write error"));
  EXPECT_TRUE(logs.contains("after the earlier write error"));
}

// A root deep enough that every target passes 300 characters.
TEST_F(WindowsFiles, TargetsPastThreeHundredCharactersInstallResumeAndUnpack) {
  // Each folder name stays below the 255-character limit for one path component; the length comes
  // from nesting. The last name is non-ASCII UTF-8, so the conversion to wide paths is covered
  // too.
  const std::string deep = std::string(90, 'd') + "/" + std::string(90, 'e') + "/" +
                           std::string(90, 'f') + "/" + "\xe9\x9f\xb3\xe4\xb9\x90";
  const std::string body = test::patternBody(300000);
  srv.addBody("/model.bin", body);
  const std::string zipBody = [&] {
    test::writeStoredZip(root / "a.zip", {{"inner/weights.bin", "weights"}, {"b.txt", "bee"}});
    return test::readFile(root / "a.zip");
  }();
  srv.addBody("/a.zip", zipBody);
  json archive = resource(deep + "/unpacked", zipBody, srv.url("/a.zip"));
  archive["extract"] = true;
  archive["extract_format"] = "zip";
  auto mgr = makeManager(json{{"model", resource(deep + "/model.bin", body, srv.url("/model.bin"))},
                              {"archive", archive}},
                         fastOptions());
  ASSERT_TRUE(mgr);
  const fs::path target = mgr->targetPath(*mgr->findResource("model"));
  // Counted in UTF-16 units and with the temp root included. Without this check a short root could
  // let the test pass while not testing long paths.
  ASSERT_GT(target.native().size(), 300u);

  // A prefix from an earlier run is resumed.
  ASSERT_TRUE(makeDirs(target.parent_path()));
  {
    auto f = openFile(target, "wb");
    ASSERT_TRUE(f);
    // These 1000 bytes match the start of body; other bytes would still be resumed but would fail
    // the digest.
    ASSERT_TRUE(writeBlock(f->get(), body.data(), 1000, target));
    ASSERT_TRUE(closeFile(*f, target));
  }
  auto r = downloadResource(*mgr, Context{}, "model");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(logs.contains("resuming from 1000 bytes"));
  auto got = readWholeFile(target);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, body);

  auto a = downloadResource(*mgr, Context{}, "archive");
  ASSERT_TRUE(a) << a.error().message();
  const fs::path dir = mgr->targetPath(*mgr->findResource("archive"));
  // The archive stores this entry as inner/weights.bin, yet it is expected directly in the target
  // folder. The fallback "?" turns a failed read into an ordinary mismatch.
  EXPECT_EQ(readWholeFile(dir / "weights.bin").value_or("?"), "weights");
  EXPECT_EQ(readWholeFile(dir / "b.txt").value_or("?"), "bee");
  // The free-space check reads the deep folder too.
  EXPECT_FALSE(logs.contains("cannot tell the free space"));
  std::error_code ec;
  // The sibling folder with the .tmp suffix must be gone after success. exists() with an error
  // code also gives false for a path it cannot reach, so the osPath form matters here.
  EXPECT_FALSE(fs::exists(sys::osPath(dir.native() + L".tmp"), ec));
  EXPECT_EQ(mgr->state().getResource("archive")->Status, kStatusCompleted);
}

TEST(WindowsExecutable, CarriesTheApplicationManifest) {
  const fs::path exe = besideThisProgram(L"velloran-launcher.exe");
  // Maps the executable as data, so none of its code runs and its imports are not resolved.
  HMODULE m = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(m, nullptr) << sys::fromPath(exe);
  // For an executable, Windows reads the process manifest from resource id 1 of this type.
  HRSRC res = FindResourceW(m, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  ASSERT_NE(res, nullptr);
  HGLOBAL data = LoadResource(m, res);
  ASSERT_NE(data, nullptr);
  // Resource data has no terminating null, so the size is passed explicitly. The copy must be made
  // before FreeLibrary, which invalidates the pointer.
  const std::string text(static_cast<const char*>(LockResource(data)), SizeofResource(m, res));
  FreeLibrary(m);
  // These are plain substring matches, so a change of spacing, quotes or namespace placement in
  // the manifest fails the test even if the XML means the same.
  for (const char* part : {"<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true</longPathAware>",
                           "level=\"asInvoker\"",
                           "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",   // 7
                           "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",   // 8
                           "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",   // 8.1
                           "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}) {  // 10, 11
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
}

}  // namespace
}  // namespace vl::download
