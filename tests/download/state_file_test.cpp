/*
 * Checks how a StateFile keeps download records in memory and mirrors them to a JSON file, and the
 * atomic file replacement in the platform layer. Records go in three ways: updateResource() has
 * tried its save by the time it returns, updateProgress() shows a record at once and lets the disk
 * follow later, and commit() returns a handle to wait on and calls back after the save was tried.
 * Tests call load() before the first change, then compare memory (getResource, copyAll) with the
 * file, read by a second StateFile while no save is running, or else by onDisk(). Process-wide
 * settings such as the umask and the file-size limit are put back inside the test that changes
 * them.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "download/state_file.hpp"
#include "platform/platform.hpp"
#include "support/support.hpp"

namespace vl::download {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::LogCapture;
using test::readFile;
using test::TempDir;
using test::writeFile;

// The percentage is fixed, not derived from the size: completed(1024) is 100 percent with 1024 of
// 1024 bytes, and completed(0) is still 100 percent.
DownloadState completed(std::int64_t size) {
  return {kStatusCompleted, 100, size, size, 0, ""};
}

// Directory iteration has no defined order, so the names are sorted to compare with a fixed list.
// Tests use this to show that no temporary file stayed behind.
std::vector<std::string> dirEntries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// ---- File format ----

struct FormatCase {
  const char* name;
  // A vector rather than a map, since the order matters and an id may come twice, as "a" does in
  // the replaced record case.
  std::vector<std::pair<std::string, DownloadState>> updates;  // applied in this order
  // The whole file byte for byte, with no newline after the last brace.
  const char* expected;
};

TEST(StateFileFormat, WritesExactBytes) {
  // The values in a record stand for status, percent, downloaded, total, speed and error, in that
  // order. An empty error leaves its key out, 1e21 is written as 1e+21, and 9000000000 shows that
  // sizes go beyond 32 bits.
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
      {"a record replaced after it was written is written anew",
       {{"a", {kStatusDownloading, 50, 5, 10, 2, ""}}, {"b", completed(1)}, {"a", completed(10)}},
       "{\n"
       "  \"resources\": {\n"
       "    \"a\": {\n"
       "      \"status\": \"completed\",\n"
       "      \"progress_percent\": 100,\n"
       "      \"downloaded_bytes\": 10,\n"
       "      \"total_bytes\": 10,\n"
       "      \"speed_bps\": 0\n"
       "    },\n"
       "    \"b\": {\n"
       "      \"status\": \"completed\",\n"
       "      \"progress_percent\": 100,\n"
       "      \"downloaded_bytes\": 1,\n"
       "      \"total_bytes\": 1,\n"
       "      \"speed_bps\": 0\n"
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
    // Each call rewrites the file before it returns, so the text can be read right after the loop
    // without waiting.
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
  // The umask belongs to the whole process, so it is restored before an ASSERT can leave the test.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(readFile(dir / "state.json"), "{\n  \"resources\": {}\n}");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "state.json").c_str(), &st), 0);
  // Bits given only to open() would end as 0644 & ~077 = 0600 under this umask, so 0644 proves
  // they were set separately. The mask 07777 also covers the setuid, setgid and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// ---- Loading ----

TEST(StateFileLoad, UnreadableOrUndecodableGivesEmptyState) {
  struct Case {
    const char* name;
    const char* content;  // null: no file at all
  };
  // The first four are plain ways of having no records; the others fail to decode. Several of
  // those carry a good-looking "a", and none of it may survive: loading takes the whole file or
  // nothing.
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
    // Capturing starts before the StateFile exists, so a message from its constructor would be
    // noticed as well.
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
  // A null entry counts as a record, so "c" is the third.
  ASSERT_EQ(all.size(), 3u);
  // The key was spelled "Status" in the file: names match without regard to case.
  EXPECT_EQ(all["a"], (DownloadState{kStatusFailed, 0, 0, 0, 0, "boom"}));
  // The null speed_bps leaves the field at zero instead of failing the load.
  EXPECT_EQ(all["b"], (DownloadState{kStatusPaused, 42.5, 10, 20, 0, ""}));
  EXPECT_EQ(all["c"], DownloadState{});
  EXPECT_EQ(sf.getResource("b")->ProgressPercent, 42.5);
  EXPECT_FALSE(sf.getResource("zzz").has_value());

  // Unknown keys are gone after the next save.
  sf.updateResource("d", completed(1));
  // A save writes the document anew from the known fields and does not patch the old text.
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

// One bad entry costs the good one beside it too: "old" never reaches memory, and since a save
// writes just what memory holds, it is gone from the file after the next update.
TEST(StateFileLoad, AfterUndecodableFileTheNextSaveWritesOnlyNewRecords) {
  TempDir dir;
  writeFile(dir / "state.json",
            R"({"resources": {"old": {"status": "completed"}, "bad": {"downloaded_bytes": "1"}}})");
  StateFile sf(dir / "state.json");
  sf.load();
  sf.updateResource("new", completed(5));

  // A fresh object knows only what the file says, so this checks the disk and not the memory of
  // the first one.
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
  // Looking for the quoted key shows that the earlier error text left nothing behind, not even an
  // empty field.
  EXPECT_EQ(readFile(dir / "state.json").find("\"error\""), std::string::npos);

  StateFile reread(dir / "state.json");
  reread.load();
  EXPECT_EQ(reread.getResource("r"), start);
}

// JSON has no way to write NaN, so encoding fails. That must happen before the file is touched, or
// one bad number would cost all the records.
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
  // Replacing the bad value makes the whole state encodable again, so this save brings "a" and "b"
  // to disk together.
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
  // By default SIGXFSZ ends the process. Ignored, it lets the oversized write return an error,
  // which is the path to be checked.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = oldLimit;
  // Just the soft limit goes down, so it can be raised again without privileges. 4096 bytes are
  // plenty for the single short record but not for the error text of 100000 letters below.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

  LogCapture cap;
  sf.updateResource("big", {kStatusFailed, 0, 0, 0, 0, std::string(100000, 'e')});
  // The large record is still in memory, so this save fails on the same content. With the failure
  // inside updateResource() that makes the 2 log lines counted below.
  auto saved = sf.save();

  ::setrlimit(RLIMIT_FSIZE, &oldLimit);
  std::signal(SIGXFSZ, oldHandler);

  // The checks wait until the limit and the handler are restored, because a failed ASSERT leaves
  // the test at once.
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
      // Every thread writes its own id, so the last value of each is known: i = 40 gives 40 bytes
      // and 40 * 2.5 = 100 percent.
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
  // Comparing the whole maps catches a late save of an old snapshot, which would lack the newest
  // record of some other thread.
  EXPECT_EQ(all, sf.copyAll());
}

// ---- Saving: shared saves, coalesced progress ----

// The record as the file on disk holds it now. Read directly: a second
// StateFile's load would remove the first one's temporary file mid-save.
struct Document {
  // Unset when the document has no map of records; onDisk() then reports no record.
  std::optional<std::map<std::string, DownloadState>> Resources;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("resources", &Document::Resources)};
  }
};

// Gives nothing for a missing file, an undecodable one or an unknown id alike, so a caller that
// polls can simply try again.
std::optional<DownloadState> onDisk(const fs::path& path, const std::string& id) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  Document doc;
  if (!json::decode(readFile(path), doc) || !doc.Resources) return std::nullopt;
  auto it = doc.Resources->find(id);
  if (it == doc.Resources->end()) return std::nullopt;
  return it->second;
}

// An absent record also differs from st, so the loop waits through a file that does not exist yet.
// The final check reads once more, so running out of the 10 seconds shows up as a failure with
// both values.
void waitOnDisk(const fs::path& path, const std::string& id, const DownloadState& st) {
  const auto deadline = Clock::now() + 10s;
  while (onDisk(path, id) != st && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(onDisk(path, id), st);
}

// Readers and listeners never see a "completed" record the file does not
// hold yet, however the records fall into saves.
TEST(StateFileSave, CommittedRecordIsShownAndAnnouncedOnlyOnceOnDisk) {
  TempDir dir;
  const fs::path path = dir / "state.json";
  StateFile sf(path);
  sf.load();
  std::atomic<bool> done{false};
  std::atomic<int> earlyReads{0};
  std::atomic<int> checkedReads{0};
  std::thread reader([&] {
    while (!done) {
      for (int i = 0; i < 40; ++i) {
        const std::string id = "r" + std::to_string(i);
        // Memory has to be read before the disk. The other way round, a save landing between the
        // two reads would look like a record shown too early.
        auto shown = sf.getResource(id);
        if (!shown || shown->Status != kStatusCompleted) continue;
        auto disk = onDisk(path, id);
        if (!disk || disk->Status != kStatusCompleted) ++earlyReads;
        ++checkedReads;
      }
    }
  });
  std::mutex mu;
  std::vector<std::string> lateAnnouncements;
  std::vector<StateFile::CommitPtr> commits;
  for (int i = 0; i < 40; ++i) {
    const std::string id = "r" + std::to_string(i);
    const fs::path file = dir / (id + ".bin");
    writeFile(file, id);
    // Puts a "downloading" record under the id first, so the reader can tell the state before the
    // commit from the one after it.
    sf.updateProgress(id, {kStatusDownloading, 0, 0, 2, 0, ""});
    // The id is captured by value because the callback may outlive this turn of the loop. It reads
    // the disk itself, so it sees what a listener would find at the moment of the announcement.
    commits.push_back(sf.commit(id, completed(2), {file}, [&, id](const Result<void>& r) {
      auto disk = onDisk(path, id);
      std::lock_guard lk(mu);
      if (!r || !disk || disk->Status != kStatusCompleted) lateAnnouncements.push_back(id);
    }));
  }
  // The handles are waited on before the list of late announcements is read without its lock, so
  // the callbacks must have run by the time wait() returns.
  for (const auto& c : commits) EXPECT_TRUE(c->wait());
  done = true;
  reader.join();
  EXPECT_EQ(earlyReads, 0);
  // Without this, zero early reads could just mean that the reader never met a completed record.
  EXPECT_GT(checkedReads, 0);
  EXPECT_TRUE(lateAnnouncements.empty()) << lateAnnouncements.front();
  for (int i = 0; i < 40; ++i) EXPECT_EQ(onDisk(path, "r" + std::to_string(i)), completed(2));
}

TEST(StateFileSave, ProgressWaitsForItsIntervalOrRidesWithTheNextSave) {
  TempDir dir;
  const fs::path path = dir / "state.json";
  const DownloadState first{kStatusDownloading, 25, 1, 4, 8, ""};
  const DownloadState second{kStatusDownloading, 50, 2, 4, 8, ""};
  const DownloadState third{kStatusDownloading, 75, 3, 4, 8, ""};
  {
    // With an interval of an hour no timed save can follow the first one during the test, so
    // whatever reaches the disk later came with another save or with closing.
    StateFile sf(path, StateFileOptions{.progressSaveInterval = std::chrono::hours(1)});
    sf.load();
    // After a quiet spell the first progress is saved at once.
    sf.updateProgress("p", first);
    EXPECT_EQ(sf.getResource("p"), first);
    waitOnDisk(path, "p", first);
    // The next waits for the interval...
    sf.updateProgress("p", second);
    EXPECT_EQ(sf.getResource("p"), second);  // shown at once
    // Gives a save that wrongly ignores the interval time to show itself.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(onDisk(path, "p"), first);
    // ...or goes with any other save, which writes every record.
    ASSERT_TRUE(sf.commit("c", completed(1))->wait());
    EXPECT_EQ(onDisk(path, "p"), second);
    // Progress still waiting is written when the file closes.
    sf.updateProgress("p", third);
  }
  // The block has ended, so the destructor has already run and must have written the waiting
  // record.
  EXPECT_EQ(onDisk(path, "p"), third);

  // A short interval: every progress reaches the disk without other saves.
  StateFile sf(path, StateFileOptions{.progressSaveInterval = 10ms});
  sf.load();
  for (const auto& st : {first, second, third}) {
    sf.updateProgress("p", st);
    waitOnDisk(path, "p", st);
  }
}

// A file that cannot be flushed must not be covered by a "completed"
// record: the record says why it failed instead.
TEST(StateFileSave, UnflushableFileTurnsTheRecordIntoFailed) {
  TempDir dir;
  const fs::path path = dir / "state.json";
  StateFile sf(path);
  sf.load();
  writeFile(dir / "good.bin", "x");
  // Never created, so the commit that names it cannot succeed.
  const fs::path missing = dir / "gone.bin";
  Result<void> announced;
  auto bad = sf.commit("bad", completed(1), {missing},
                       [&](const Result<void>& r) { announced = r; });
  // Committed right behind the bad one, possibly into the same save, to show that one failure does
  // not spread to its neighbour.
  auto good = sf.commit("good", completed(1), {dir / "good.bin"});
  auto r = bad->wait();
  ASSERT_FALSE(r);
  const std::string why = "stat " + missing.string() + ": No such file or directory";
  EXPECT_EQ(r.error().message(), why);
  // A default Result<void> counts as success, so a false value proves that the callback ran and
  // was given the error.
  EXPECT_FALSE(announced);
  EXPECT_TRUE(good->wait());
  // Nothing of the completed(1) passed in is kept: percent and sizes are zero and the error holds
  // the reason.
  const DownloadState failed{kStatusFailed, 0, 0, 0, 0, why};
  EXPECT_EQ(sf.getResource("bad"), failed);
  EXPECT_EQ(onDisk(path, "bad"), failed);
  EXPECT_EQ(onDisk(path, "good"), completed(1));
}

// A save that fails (here a directory stands where the file goes) is tried
// again without a new record: the file catches up with what was shown once
// the obstacle is gone, and closing does not loop on a save that still fails.
TEST(StateFileSave, FailedSaveIsWrittenAgainWithoutANewRecord) {
  TempDir dir;
  LogCapture logs;
  const fs::path path = dir / "state.json";
  // The file inside makes the path a directory that is not empty, which a rename cannot replace.
  writeFile(path / "blocker", "x");
  {
    StateFile sf(path, {.failedSaveRetry = 10ms});
    sf.load();
    auto c = sf.commit("model", completed(7));
    ASSERT_TRUE(c->wait());  // the files are on disk; only the state file failed
    EXPECT_EQ(sf.getResource("model"), completed(7));
    EXPECT_TRUE(logs.contains("[StateFile] Write error"));
    // Clears the way without calling the StateFile, so only its own retry, due every 10 ms, can
    // write the file now.
    fs::remove_all(path);
    const auto end = Clock::now() + 30s;
    while (!logs.contains("after the earlier write error") && Clock::now() < end) {
      std::this_thread::sleep_for(2ms);
    }
    // Also catches the loop above running into its 30 seconds.
    ASSERT_TRUE(fs::is_regular_file(path));
    EXPECT_EQ(onDisk(path, "model"), completed(7));

    fs::remove(path);
    writeFile(path / "blocker", "x");
    // Leaves progress unsaved as the block ends, with the obstacle back in place, so the
    // destructor faces a save that cannot succeed.
    sf.updateProgress("model", {kStatusDownloading, 1, 1, 7, 0, ""});
  }
  // Getting here at all shows that closing gave up, and the directory still standing shows that
  // the failed save did not remove it.
  EXPECT_TRUE(fs::is_directory(path));
}

// Killed at any moment while records and progress pour in, the file holds
// every "completed" record announced before the kill.
TEST(StateFileSave, KillNeverLosesAnAnnouncedRecord) {
  // The targets fall at different depths. 37 and 150 are not multiples of 8, so they lie inside a
  // group of commits and not at the wait that closes it.
  for (int killAfter : {1, 37, 150}) {
    SCOPED_TRACE(killAfter);
    TempDir dir;
    const fs::path path = dir / "state.json";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child writes until it is killed and never returns to the test framework. SIGKILL runs no
    // destructor, so only saves already made can count.
    if (pid == 0) {
      ::close(fds[0]);
      StateFile sf(path, StateFileOptions{.progressSaveInterval = 1ms});
      sf.load();
      for (int i = 0;; ++i) {
        for (int p = 0; p < 5; ++p) {
          sf.updateProgress("p" + std::to_string(p), {kStatusDownloading, 1, i, 0, 0, ""});
        }
        // The callback reports the number through the pipe, which outlives the child. A write this
        // small goes in whole, so numbers are never mixed.
        auto c = sf.commit("r" + std::to_string(i), completed(i), {},
                           [fd = fds[1], i](const Result<void>&) {
                             (void)!::write(fd, &i, sizeof i);
                           });
        if (i % 8 == 7) (void)c->wait();  // a few records to each save
      }
    }
    ::close(fds[1]);
    std::vector<int> announced;
    int id = 0;
    // The read end sees end of file once the child is gone, because the parent has closed its own
    // copy of the write end; otherwise a child that died early would leave this loop hanging.
    while (static_cast<int>(announced.size()) < killAfter &&
           ::read(fds[0], &id, sizeof id) == static_cast<ssize_t>(sizeof id)) {
      announced.push_back(id);
    }
    ::kill(pid, SIGKILL);
    // Numbers still in the pipe were announced before the kill as well, so they are collected and
    // held to the same promise.
    while (::read(fds[0], &id, sizeof id) == static_cast<ssize_t>(sizeof id)) {
      announced.push_back(id);
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Fewer would mean that the child ended by itself before the kill.
    ASSERT_GE(announced.size(), static_cast<std::size_t>(killAfter));
    Document doc;
    // A file caught half written would fail to decode here.
    ASSERT_TRUE(json::decode(readFile(path), doc));
    ASSERT_TRUE(doc.Resources);
    for (int i : announced) {
      auto it = doc.Resources->find("r" + std::to_string(i));
      ASSERT_NE(it, doc.Resources->end()) << i;
      // Record number i was committed with size i, so this also catches a record stored under the
      // wrong id.
      EXPECT_EQ(it->second, completed(i));
    }
  }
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
  // The 0644 passed to the second write applies to new files only; the 0600 set in between wins.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(dirEntries(dir.path()), std::vector<std::string>{"f.json"});
}

TEST(WriteFileAtomic, FailuresLeaveNoTraces) {
  TempDir dir;
  // Missing parent directory: nothing can be created.
  auto r = platform::writeFileAtomic(dir / "no" / "f.json", "x", 0644);
  ASSERT_FALSE(r);
  // The cause stays available as a code, so callers need not search the message.
  EXPECT_TRUE(r.error().is(ErrorCode::not_found)) << r.error().message();

  // A directory in the way: the rename fails and the temporary file goes.
  fs::create_directories(dir / "busy" / "inner");
  r = platform::writeFileAtomic(dir / "busy", "x", 0644);
  ASSERT_FALSE(r);
  // The content of the directory in the way must be untouched, not just its name.
  EXPECT_TRUE(fs::is_directory(dir / "busy" / "inner"));
  EXPECT_EQ(dirEntries(dir.path()), std::vector<std::string>{"busy"});
}

}  // namespace
}  // namespace vl::download
