#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "download/state_file.hpp"
#include "platform/platform.hpp"
#include "support/support.hpp"

namespace vl::download {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::readFile;
using test::TempDir;
using test::writeFile;

DownloadState completed(std::int64_t size) {
  return {kStatusCompleted, 100, size, size, 0, ""};
}

std::vector<std::string> dirEntries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// ---- File format ----

struct FormatCase {
  const char* name;
  std::vector<std::pair<std::string, DownloadState>> updates;  // applied in this order
  const char* expected;
};

TEST(StateFileFormat, WritesExactBytes) {
  const FormatCase cases[] = {
      {"completed record: whole float without fraction, no error key",
       {{"model", completed(1024)}},
       "{\n"
       "  \"resources\": {\n"
       "    \"model\": {\n"
       "      \"status\": \"completed\",\n"
       "      \"progress_percent\": 100,\n"
       "      \"downloaded_bytes\": 1024,\n"
       "      \"total_bytes\": 1024,\n"
       "      \"speed_bps\": 0\n"
       "    }\n"
       "  }\n"
       "}"},
      {"fractions, exponent forms and escaped error text",
       {{"x", {kStatusFailed, 0.5, 0, 0, 1e21, "bad <tag> & more"}},
        {"y", {kStatusDownloading, 12.25, 7, 9000000000, 1e-7, ""}}},
       "{\n"
       "  \"resources\": {\n"
       "    \"x\": {\n"
       "      \"status\": \"failed\",\n"
       "      \"progress_percent\": 0.5,\n"
       "      \"downloaded_bytes\": 0,\n"
       "      \"total_bytes\": 0,\n"
       "      \"speed_bps\": 1e+21,\n"
       "      \"error\": \"bad \\u003ctag\\u003e \\u0026 more\"\n"
       "    },\n"
       "    \"y\": {\n"
       "      \"status\": \"downloading\",\n"
       "      \"progress_percent\": 12.25,\n"
       "      \"downloaded_bytes\": 7,\n"
       "      \"total_bytes\": 9000000000,\n"
       "      \"speed_bps\": 1e-7\n"
       "    }\n"
       "  }\n"
       "}"},
      {"keys in ascending byte order whatever the update order",
       {{"b", completed(0)}, {"a", completed(0)}, {"B", completed(0)}},
       "{\n"
       "  \"resources\": {\n"
       "    \"B\": {\n"
       "      \"status\": \"completed\",\n"
       "      \"progress_percent\": 100,\n"
       "      \"downloaded_bytes\": 0,\n"
       "      \"total_bytes\": 0,\n"
       "      \"speed_bps\": 0\n"
       "    },\n"
       "    \"a\": {\n"
       "      \"status\": \"completed\",\n"
       "      \"progress_percent\": 100,\n"
       "      \"downloaded_bytes\": 0,\n"
       "      \"total_bytes\": 0,\n"
       "      \"speed_bps\": 0\n"
       "    },\n"
       "    \"b\": {\n"
       "      \"status\": \"completed\",\n"
       "      \"progress_percent\": 100,\n"
       "      \"downloaded_bytes\": 0,\n"
       "      \"total_bytes\": 0,\n"
       "      \"speed_bps\": 0\n"
       "    }\n"
       "  }\n"
       "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    StateFile sf(dir / "state.json");
    sf.load();
    for (const auto& [id, st] : c.updates) sf.updateResource(id, st);
    EXPECT_EQ(readFile(dir / "state.json"), c.expected);
  }
}

TEST(StateFileFormat, EmptyMapAndPermissionBits) {
  TempDir dir;
  StateFile sf(dir / "state.json");
  sf.load();
  mode_t old = ::umask(077);  // the bits are set explicitly, whatever the umask
  auto r = sf.save();
  ::umask(old);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(readFile(dir / "state.json"), "{\n  \"resources\": {}\n}");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// ---- Loading ----

TEST(StateFileLoad, UnreadableOrUndecodableGivesEmptyState) {
  struct Case {
    const char* name;
    const char* content;  // null: no file at all
  };
  const Case cases[] = {
      {"missing file", nullptr},
      {"resources null", R"({"resources": null})"},
      {"no resources key", R"({"other": 1})"},
      {"empty object", R"({"resources": {}})"},
      {"malformed", R"({"resources": {"a": {"status": "completed")"},
      {"wrong type in a later entry drops earlier ones too",
       R"({"resources": {"a": {"status": "completed"}, "b": {"downloaded_bytes": "12"}}})"},
      {"fraction in an integer", R"({"resources": {"a": {"total_bytes": 1.5}}})"},
      {"byte-order mark", "\xEF\xBB\xBF{\"resources\": {\"a\": {\"status\": \"completed\"}}}"},
      {"trailing garbage", R"({"resources": {"a": {"status": "completed"}}} x)"},
      {"not an object", R"([1, 2])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.content) writeFile(dir / "state.json", c.content);
    LogCapture cap;
    StateFile sf(dir / "state.json");
    sf.load();
    EXPECT_TRUE(sf.copyAll().empty());
    EXPECT_TRUE(cap.lines().empty());  // silently
  }
}

TEST(StateFileLoad, ReadsRecordsIgnoringUnknownKeys) {
  TempDir dir;
  writeFile(dir / "state.json", R"({
    "version": 3,
    "resources": {
      "a": {"Status": "failed", "progress_percent": 0, "error": "boom", "extra": [1]},
      "b": {"status": "paused", "progress_percent": 42.5, "downloaded_bytes": 10,
            "total_bytes": 20, "speed_bps": null},
      "c": null
    }
  })");
  StateFile sf(dir / "state.json");
  sf.load();
  auto all = sf.copyAll();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all["a"], (DownloadState{kStatusFailed, 0, 0, 0, 0, "boom"}));
  EXPECT_EQ(all["b"], (DownloadState{kStatusPaused, 42.5, 10, 20, 0, ""}));
  EXPECT_EQ(all["c"], DownloadState{});
  EXPECT_EQ(sf.getResource("b")->ProgressPercent, 42.5);
  EXPECT_FALSE(sf.getResource("zzz").has_value());

  // Unknown keys are gone after the next save.
  sf.updateResource("d", completed(1));
  auto text = readFile(dir / "state.json");
  EXPECT_EQ(text.find("version"), std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);
}

TEST(StateFileLoad, DirectoryInPlaceOfFileGivesEmptyState) {
  TempDir dir;
  fs::create_directory(dir / "state.json");
  StateFile sf(dir / "state.json");
  sf.load();
  EXPECT_TRUE(sf.copyAll().empty());
}

TEST(StateFileLoad, AfterUndecodableFileTheNextSaveWritesOnlyNewRecords) {
  TempDir dir;
  writeFile(dir / "state.json",
            R"({"resources": {"old": {"status": "completed"}, "bad": {"downloaded_bytes": "1"}}})");
  StateFile sf(dir / "state.json");
  sf.load();
  sf.updateResource("new", completed(5));

  StateFile again(dir / "state.json");
  again.load();
  auto all = again.copyAll();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all["new"], completed(5));
}

// ---- Updating ----

TEST(StateFileUpdate, ReplacesRecordWholeAndRoundTrips) {
  TempDir dir;
  StateFile sf(dir / "state.json");
  sf.load();
  sf.updateResource("r", {kStatusFailed, 0, 0, 0, 0, "first error"});
  sf.updateResource("r", {kStatusFailed, 0, 0, 0, 0, "second error"});
  EXPECT_EQ(sf.getResource("r")->Error, "second error");

  // A new run's first record carries no error at all: nothing is merged.
  DownloadState start{kStatusDownloading, 0, 0, 4096, 0, ""};
  sf.updateResource("r", start);
  EXPECT_EQ(sf.getResource("r"), start);
  EXPECT_EQ(readFile(dir / "state.json").find("\"error\""), std::string::npos);

  StateFile reread(dir / "state.json");
  reread.load();
  EXPECT_EQ(reread.getResource("r"), start);
}

TEST(StateFileUpdate, NonFiniteValueKeepsPreviousFile) {
  TempDir dir;
  StateFile sf(dir / "state.json");
  sf.load();
  sf.updateResource("a", completed(3));
  const std::string before = readFile(dir / "state.json");

  LogCapture cap;
  sf.updateResource("b", {kStatusDownloading, 1, 1, 1, std::nan(""), ""});
  EXPECT_EQ(cap.count("[StateFile] Marshal error: json: unsupported value: NaN"), 1);
  EXPECT_EQ(readFile(dir / "state.json"), before);
  // The record stays in memory; the file catches up at a later good save.
  EXPECT_TRUE(sf.getResource("b").has_value());
  sf.updateResource("b", {kStatusDownloading, 1, 1, 1, 2, ""});
  StateFile reread(dir / "state.json");
  reread.load();
  EXPECT_EQ(reread.copyAll().size(), 2u);
}

// A write cut short by the file-size limit (as a full disk would) must leave
// the previous file whole: it is the only record of what is installed.
TEST(StateFileUpdate, InterruptedSaveLeavesPreviousFileIntact) {
  TempDir dir;
  const fs::path path = dir / "state.json";
  StateFile sf(path);
  sf.load();
  sf.updateResource("a", completed(7));
  const std::string before = readFile(path);

  rlimit oldLimit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &oldLimit), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = oldLimit;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

  LogCapture cap;
  sf.updateResource("big", {kStatusFailed, 0, 0, 0, 0, std::string(100000, 'e')});
  auto saved = sf.save();

  ::setrlimit(RLIMIT_FSIZE, &oldLimit);
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().message().find("File too large"), std::string::npos)
      << saved.error().message();
  EXPECT_EQ(cap.countContaining("[StateFile] Write error (path=" + path.string() + "): "), 2);
  EXPECT_EQ(readFile(path), before);
  EXPECT_EQ(dirEntries(dir.path()), std::vector<std::string>{"state.json"});  // no temp left

  StateFile reread(path);
  reread.load();
  auto all = reread.copyAll();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all["a"], completed(7));
}

// Many writers at once: the file always ends equal to the last state, never
// an older snapshot written late.
TEST(StateFileUpdate, ConcurrentUpdatesEndWithNewestState) {
  TempDir dir;
  StateFile sf(dir / "state.json");
  sf.load();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&sf, t] {
      for (int i = 1; i <= 40; ++i) {
        std::string id = "r" + std::to_string(t);
        sf.updateResource(id, {kStatusDownloading, i * 2.5, i, 40, 1.5, ""});
        (void)sf.getResource(id);
      }
    });
  }
  for (auto& th : threads) th.join();

  StateFile reread(dir / "state.json");
  reread.load();
  auto all = reread.copyAll();
  ASSERT_EQ(all.size(), 4u);
  for (const auto& [id, st] : all) EXPECT_EQ(st.DownloadedBytes, 40) << id;
  EXPECT_EQ(all, sf.copyAll());
}

// ---- Atomic replacement ----

TEST(WriteFileAtomic, ReplacesContentAndKeepsExistingBits) {
  TempDir dir;
  const fs::path path = dir / "f.json";
  ASSERT_TRUE(platform::writeFileAtomic(path, "one", 0644));
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(platform::writeFileAtomic(path, "two", 0644));
  EXPECT_EQ(readFile(path), "two");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(dirEntries(dir.path()), std::vector<std::string>{"f.json"});
}

TEST(WriteFileAtomic, FailuresLeaveNoTraces) {
  TempDir dir;
  // Missing parent directory: nothing can be created.
  auto r = platform::writeFileAtomic(dir / "no" / "f.json", "x", 0644);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorCode::not_found)) << r.error().message();

  // A directory in the way: the rename fails and the temporary file goes.
  fs::create_directories(dir / "busy" / "inner");
  r = platform::writeFileAtomic(dir / "busy", "x", 0644);
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::is_directory(dir / "busy" / "inner"));
  EXPECT_EQ(dirEntries(dir.path()), std::vector<std::string>{"busy"});
}

}  // namespace
}  // namespace vl::download
