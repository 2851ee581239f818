/*
 * Checks what DownloadManager does around a transfer without ever starting one: reading the
 * manifest, keeping the task registry, delivering callbacks, and answering queries about readiness
 * and target paths. Manifest and state are given as text in a scratch directory and must be
 * written before construction, because both are loaded there. The notification tests send events
 * from the test thread and watch the callbacks arrive on others, so what they share is held by
 * shared pointers or signals and each wait has a bound. The query tests plant completed records
 * and then vary what is on the disk.
 */
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "download/manager.hpp"
#include "support/support.hpp"

namespace vl::download {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::LogCapture;
using test::readFile;
using test::TempDir;
using test::writeFile;

constexpr auto kWaitLimit = 30s;  // generous bound for waits on other threads

// Any state file a test needs has to be written before this call. On failure it records the error
// and returns null, so callers assert on the result before using it.
std::unique_ptr<DownloadManager> makeManager(const TempDir& dir, const std::string& manifest,
                                             std::int64_t speedLimit = 0) {
  writeFile(dir / "manifest.json", manifest);
  auto dm = DownloadManager::NewDownloadManager(dir / "manifest.json", dir / "state.json",
                                                dir.path(), speedLimit);
  // The streamed message is evaluated only if the check fails, so error() is not touched on a
  // manager that was made.
  EXPECT_TRUE(dm) << dm.error().message();
  return dm ? std::move(*dm) : nullptr;
}

// ---- Manifest (download view) and construction ----

TEST(LoadManifest, DownloadViewReadingRules) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
  };
  // Absent and null resources are both accepted as none. A name has to map language keys to
  // strings, and a size has to be an integer. A wrong type in a field that this view does not read
  // goes unnoticed, as gpu_required shows. The byte-order mark is refused although the "{}" after
  // it is valid by itself.
  const Case cases[] = {
      {"no resources", R"({"version": "1"})", true},
      {"resources null", R"({"resources": null})", true},
      {"any language key in name", R"({"resources": {"a": {"name": {"de": "x", "en": "y"}}}})",
       true},
      {"number under a language key", R"({"resources": {"a": {"name": {"de": 1}}}})", false},
      {"name as plain string", R"({"resources": {"a": {"name": "x"}}})", false},
      {"size with a fraction", R"({"resources": {"a": {"size": 1.5}}})", false},
      {"size as string", R"({"resources": {"a": {"size": "1"}}})", false},
      {"byte-order mark", "\xEF\xBB\xBF{}", false},
      {"malformed", R"({"resources": )", false},
      {"gpu_required as string is not read here", R"({"resources": {"a": {"gpu_required": "x"}}})",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFile(dir / "m.json", c.text);
    auto m = loadManifest(dir / "m.json");
    EXPECT_EQ(m.has_value(), c.ok) << (m ? "" : m.error().message());
  }
}

TEST(LoadManifest, KeysAreIdentifiersAndCaseIsFolded) {
  TempDir dir;
  writeFile(dir / "m.json", R"({"resources": {"model": {
      "id": "something-else", "SIZE": 12, "urls": [{"url": "http://h/x", "Source": "main"}],
      "depends_on": ["base"], "extract": true, "target_path": "models/m"}}})");
  auto m = loadManifest(dir / "m.json");
  ASSERT_TRUE(m) << m.error().message();
  // The resource is found under its key in the map, "model", even though its own id says something
  // else. "SIZE" and "Source" still reach their fields, as the case of the names does not matter.
  const Resource& r = m->Resources->at("model");
  EXPECT_EQ(r.ID, "something-else");
  EXPECT_EQ(r.Size, 12);
  ASSERT_EQ(r.URLs->size(), 1u);
  EXPECT_EQ((*r.URLs)[0].Source, "main");
  EXPECT_EQ(*r.DependsOn, std::vector<std::string>{"base"});
  EXPECT_TRUE(r.Extract);
}

TEST(NewDownloadManager, ManifestErrorsAreWrapped) {
  TempDir dir;
  const fs::path missing = dir / "missing.json";
  auto dm = DownloadManager::NewDownloadManager(missing, dir / "state.json", dir.path(), 0);
  ASSERT_FALSE(dm);
  EXPECT_EQ(dm.error().message(),
            "failed to load manifest: open " + missing.string() + ": No such file or directory");
  ASSERT_NE(dm.error().cause(), nullptr);
  // The error code can still be tested after wrapping, so callers need not take the message apart
  // to recognize a missing manifest.
  EXPECT_TRUE(dm.error().is(ErrorCode::not_found));

  writeFile(dir / "bad.json", R"({"resources": {"a": {"name": {"xx": 5}}}})");
  // Loads the same file directly to learn the parser's message, so the test pins the prefix and
  // the cause without repeating the parser's wording.
  auto direct = loadManifest(dir / "bad.json");
  ASSERT_FALSE(direct);
  dm = DownloadManager::NewDownloadManager(dir / "bad.json", dir / "state.json", dir.path(), 0);
  ASSERT_FALSE(dm);
  EXPECT_EQ(dm.error().message(), "failed to load manifest: " + direct.error().message());
  EXPECT_EQ(dm.error().cause()->message(), direct.error().message());

  // A directory as the manifest: the read fails, reported as such.
  fs::create_directory(dir / "dir.json");
  dm = DownloadManager::NewDownloadManager(dir / "dir.json", dir / "state.json", dir.path(), 0);
  ASSERT_FALSE(dm);
  // On POSIX systems a directory can be opened for reading and only the read fails, which is why
  // the message says "read" where the missing file said "open".
  EXPECT_EQ(dm.error().message(),
            "failed to load manifest: read " + (dir / "dir.json").string() + ": Is a directory");
}

TEST(NewDownloadManager, StartsEmptyWithoutStateFile) {
  TempDir dir;
  auto dm = makeManager(dir, R"({"resources": {"a": {}}})", 500);
  ASSERT_TRUE(dm);
  EXPECT_TRUE(dm->GetAllStates().empty());
  EXPECT_FALSE(fs::exists(dir / "state.json"));  // created by the first update
  EXPECT_EQ(dm->GetEffectiveSpeedLimit(), 500);  // no dynamic limit yet
  EXPECT_EQ(dm->tasks().find("a"), nullptr);

  // A single update is written through to the disk at once, with no separate save.
  dm->state().updateResource("a", {kStatusDownloading, 0, 0, 0, 0, ""});
  EXPECT_TRUE(fs::exists(dir / "state.json"));
}

TEST(NewDownloadManager, LoadsExistingState) {
  TempDir dir;
  // Only the status is given, so a record with the other fields left out must load as well.
  writeFile(dir / "state.json", R"({"resources": {"a": {"status": "completed"}}})");
  auto dm = makeManager(dir, R"({"resources": {"a": {}}})");
  ASSERT_TRUE(dm);
  auto all = dm->GetAllStates();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all["a"].Status, kStatusCompleted);
}

// ---- Registry ----

TEST(Registry, RegisterReplaceAndRemoveOwnTaskOnly) {
  TempDir dir;
  auto dm = makeManager(dir, "{}");
  ASSERT_TRUE(dm);
  bool firstCanceled = false;
  // The task comes back with nothing pending: not paused, no controller, neither signal fired. Its
  // Cancel runs the function passed in here.
  auto first = dm->tasks().add("r", [&] { firstCanceled = true; });
  EXPECT_EQ(dm->tasks().find("r"), first);
  EXPECT_FALSE(first->Paused);
  EXPECT_EQ(first->pauseController, nullptr);
  EXPECT_FALSE(first->PauseChan.fired());
  EXPECT_FALSE(first->ResumeChan.fired());
  first->Cancel();
  EXPECT_TRUE(firstCanceled);

  auto second = dm->tasks().add("r", [] {});
  EXPECT_EQ(dm->tasks().find("r"), second);
  // Removal names the task as well as the id. Without that, a run that ends late would take its
  // successor out of the registry, and the successor could no longer be paused or cancelled.
  dm->tasks().remove("r", first);  // a late removal by the replaced run
  EXPECT_EQ(dm->tasks().find("r"), second);
  dm->tasks().remove("r", second);
  EXPECT_EQ(dm->tasks().find("r"), nullptr);

  // Attaching a controller to a task that is not there does nothing.
  dm->tasks().attachPauseController("r", std::make_shared<PauseController>());
  EXPECT_EQ(dm->tasks().find("r"), nullptr);
}

// ---- Notifications ----

// Collects calls made on other threads and waits for them with a bound.
// Callbacks hold it by shared pointer: they may still be running when the
// test that waited for them ends.
struct Calls {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu, also for tests that read it directly while callbacks may still be adding to it.
  std::vector<std::pair<std::string, std::thread::id>> seen;

  void add(std::string what) {
    std::lock_guard lock(mu);
    seen.emplace_back(std::move(what), std::this_thread::get_id());
    cv.notify_all();
  }
  // True once at least n calls have been recorded, including those made before the wait began, and
  // false when the limit passes first.
  bool waitFor(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWaitLimit, [&] { return seen.size() >= n; });
  }
};

TEST(Notify, EachCallbackRunsOnItsOwnThreadWithItsOwnCopy) {
  TempDir dir;
  auto dm = makeManager(dir, "{}");
  ASSERT_TRUE(dm);
  dm->notifyProgress({"x", kStatusDownloading});  // no callbacks: nothing happens
  dm->notifyStatusChange("x", kStatusCompleted);

  // Each callback stays inside until all have entered, so the thread ids
  // seen are of live threads and cannot have been reused.
  auto calls = std::make_shared<Calls>();
  Signal release;
  // The signal is captured by copy and later fired through the original, which works because
  // copies share one state. The bounded wait lets the callbacks end even if the test stops early.
  auto record = [calls, release](std::string what) {
    calls->add(std::move(what));
    release.waitFor(kWaitLimit);
  };
  dm->AddProgressCallback([record](const ProgressEvent& ev) {
    record(fmt::format("p1 {} {} {}", ev.ResourceID, ev.DownloadedB, ev.ProgressPct));
  });
  dm->AddProgressCallback([record](const ProgressEvent& ev) {
    record(fmt::format("p2 {} {} {}", ev.ResourceID, ev.DownloadedB, ev.ProgressPct));
  });
  dm->AddStatusCallback([record](const std::string& id, const std::string& status) {
    record(fmt::format("s {} {}", id, status));
  });

  {
    // The numbers agree with each other: 100 of 800 bytes are 12.5 percent.
    ProgressEvent ev{"model", kStatusDownloading, 12.5, 100, 800, 3.0, 0, 0};
    dm->notifyProgress(ev);
    std::string id = "model", status = kStatusCompleted;
    dm->notifyStatusChange(id, status);
  }  // the originals go out of scope here: each callback has its own copy
  ASSERT_TRUE(calls->waitFor(3));

  // A multiset, because the callbacks run concurrently and may be recorded in any order.
  std::multiset<std::string> what;
  std::set<std::thread::id> threads;
  {
    std::lock_guard lock(calls->mu);
    for (const auto& [w, tid] : calls->seen) {
      what.insert(w);
      threads.insert(tid);
    }
  }
  // Fired only after the thread ids have been collected, as the ids are certain to be distinct
  // only while all three callbacks are still inside.
  release.fire();
  EXPECT_EQ(what, (std::multiset<std::string>{"p1 model 100 12.5", "p2 model 100 12.5",
                                              "s model completed"}));
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(Notify, BlockedCallbacksNeverBlockTheNotifier) {
  TempDir dir;
  auto dm = makeManager(dir, "{}");
  ASSERT_TRUE(dm);
  Signal release;
  auto entered = std::make_shared<Calls>();
  auto finished = std::make_shared<Calls>();
  dm->AddProgressCallback([=](const ProgressEvent& ev) {
    entered->add(ev.ResourceID);
    release.waitFor(kWaitLimit);
    finished->add(ev.ResourceID);
  });
  dm->AddStatusCallback([=](const std::string& id, const std::string&) {
    entered->add(id);
    release.waitFor(kWaitLimit);
    finished->add(id);
  });

  // Three progress events and one status change, each kind with one callback, make the four calls
  // awaited below.
  for (int i = 0; i < 3; ++i) dm->notifyProgress({"p" + std::to_string(i), kStatusDownloading});
  dm->notifyStatusChange("s", kStatusPaused);
  // All four are inside their callbacks at the same time: none waits for another.
  EXPECT_TRUE(entered->waitFor(4));
  {
    std::lock_guard lock(finished->mu);
    // Nothing can have finished before the release, so the notifier got this far while its
    // callbacks were blocked.
    EXPECT_TRUE(finished->seen.empty());
  }
  release.fire();
  EXPECT_TRUE(finished->waitFor(4));
}

TEST(Notify, ThrowingCallbackIsLoggedNotFatal) {
  TempDir dir;
  auto dm = makeManager(dir, "{}");
  ASSERT_TRUE(dm);
  LogCapture cap;
  auto after = std::make_shared<Calls>();
  dm->AddStatusCallback([](const std::string&, const std::string&) {
    throw std::runtime_error("callback broke");
  });
  // Registered after the throwing callback, to show that its exception does not keep the others
  // from being called.
  dm->AddStatusCallback([after](const std::string& id, const std::string&) { after->add(id); });
  dm->notifyStatusChange("r", kStatusFailed);
  ASSERT_TRUE(after->waitFor(1));
  // The second callback can run before the exception of the first is logged, so the log is polled,
  // for at most 3000 × 10 ms = 30 seconds.
  for (int i = 0; i < 3000 && !cap.contains("callback broke"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(cap.count("[DownloadManager] Callback failed: callback broke"), 1);
}

TEST(Notify, BurstOfStatusChangesRunsOnABoundedNumberOfThreads) {
  TempDir dir;
  writeFile(dir / "manifest.json", "{}");
  Options opts;
  opts.callbackThreads = 4;
  auto made = DownloadManager::NewDownloadManager(dir / "manifest.json", dir / "state.json",
                                                  dir.path(), 0, opts);
  ASSERT_TRUE(made);
  auto dm = std::move(*made);
  // Callbacks that take a moment, so that thousands of them overlap.
  auto calls = std::make_shared<std::atomic<int>>(0);
  // Counts callbacks that ran on the notifying thread. Running them there when the workers are
  // busy would also bound the threads, but it would block the notifier.
  auto onProducer = std::make_shared<std::atomic<int>>(0);
  const auto producer = std::this_thread::get_id();
  for (int c = 0; c < 2; ++c) {
    dm->AddStatusCallback([=](const std::string&, const std::string&) {
      if (std::this_thread::get_id() == producer) ++*onProducer;
      std::this_thread::sleep_for(200us);
      ++*calls;
    });
  }
  // A sanitizer's runtime starts a thread of its own with the first thread.
  std::thread([] {}).join();
  // The baseline is taken before the sampler starts, so the sampler counts as one extra thread in
  // the limits below.
  const int before = test::threadCount();
  std::atomic<int> most{before};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      // Reading and storing are separate steps, which is enough because only this thread writes
      // the value.
      most = std::max(most.load(), test::threadCount());
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int i = 0; i < 3000; ++i) {
    dm->notifyStatusChange(fmt::format("r{}", i), i % 2 == 0 ? kStatusDownloading : kStatusFailed);
  }
  // 3000 changes × 2 callbacks = 6000 calls, so none may be dropped. This is an expectation and
  // not an assertion because returning here would destroy the sampler while it is joinable, which
  // ends the process.
  EXPECT_TRUE(test::eventually([&] { return *calls == 6000; })) << *calls;
  done = true;
  sampler.join();
  EXPECT_EQ(*onProducer, 0);
  // The sampler and up to four callback threads.
  EXPECT_LE(most.load(), before + 1 + 4);
  // Keeps the upper bound from passing for the wrong reason, such as sampling that never caught a
  // callback thread.
  EXPECT_GT(most.load(), before + 1) << "no callback thread was ever seen";
}

// ---- Queries ----

TEST(Queries, ReadinessRules) {
  TempDir dir;
  fs::create_directories(dir / "models");
  writeFile(dir / "models" / "a.bin", "data");
  fs::create_directories(dir / "pkg");

  writeFile(dir / "state.json", R"({"resources": {
      "file": {"status": "completed"}, "dir": {"status": "completed"},
      "root": {"status": "completed"}, "abs": {"status": "completed"},
      "dotted": {"status": "completed"}, "deleted": {"status": "completed"},
      "paused": {"status": "paused"}, "failed": {"status": "failed"},
      "underfile": {"status": "completed"}, "orphan": {"status": "completed"}}})");
  auto dm = makeManager(dir, R"({"resources": {
      "file": {"target_path": "models/a.bin"},
      "dir": {"target_path": "pkg", "extract": true},
      "root": {"target_path": ""},
      "abs": {"target_path": "/models/a.bin"},
      "dotted": {"target_path": "pkg/../models/./a.bin"},
      "deleted": {"target_path": "models/gone.bin"},
      "paused": {"target_path": "models/a.bin"},
      "failed": {"target_path": "models/a.bin"},
      "norecord": {"target_path": "models/a.bin"},
      "underfile": {"target_path": "models/a.bin/x"}}})");
  ASSERT_TRUE(dm);

  // Readiness needs a manifest entry, a completed record and an existing target all at once.
  // "root" is ready because an empty target is the root directory, and "dotted" because its path
  // reduces to models/a.bin. "underfile" asks for a path below a regular file, which cannot exist,
  // "orphan" has a record but no manifest entry, and "unknown" has neither.
  const std::pair<const char*, bool> cases[] = {
      {"file", true},      {"dir", true},       {"root", true},      {"abs", true},
      {"dotted", true},    {"deleted", false},  {"paused", false},   {"failed", false},
      {"norecord", false}, {"underfile", false}, {"orphan", false},  {"unknown", false},
  };
  for (const auto& [id, ready] : cases) EXPECT_EQ(dm->IsResourceReady(id), ready) << id;

  // Only the manifest decides whether a resource exists, so a record alone is not enough.
  EXPECT_TRUE(dm->ResourceExists("norecord"));
  EXPECT_FALSE(dm->ResourceExists("orphan"));
  auto all = dm->GetAllStates();
  EXPECT_EQ(all.count("orphan"), 1u);    // a record outside the manifest is still listed
  EXPECT_EQ(all.count("norecord"), 0u);  // never started: absent

  // Deleting the target of a completed resource makes it not ready.
  fs::remove(dir / "models" / "a.bin");
  // The disk is looked at on each call, so no update of the record is needed for the answer to
  // change.
  EXPECT_FALSE(dm->IsResourceReady("file"));
}

TEST(Queries, ReadinessThroughSymbolicLinks) {
  TempDir dir;
  std::error_code ec;
  fs::create_symlink(dir / "nowhere", dir / "dangling", ec);
  if (ec) GTEST_SKIP() << "symbolic links cannot be made here: " << ec.message();
  // Following a link to itself ends in an error rather than in "not found". Counting that as
  // present avoids calling a file deleted when it merely could not be examined.
  fs::create_symlink(dir / "loop", dir / "loop");  // cannot be inspected: counts as present
  writeFile(dir / "state.json", R"({"resources": {
      "dangling": {"status": "completed"}, "loop": {"status": "completed"}}})");
  auto dm = makeManager(dir, R"({"resources": {
      "dangling": {"target_path": "dangling"}, "loop": {"target_path": "loop"}}})");
  ASSERT_TRUE(dm);
  EXPECT_FALSE(dm->IsResourceReady("dangling"));
  EXPECT_TRUE(dm->IsResourceReady("loop"));
}

TEST(Queries, TargetPathIsJoinedAndCleaned) {
  TempDir dir;
  auto dm = makeManager(dir, "{}");
  ASSERT_TRUE(dm);
  // Normalized in the same way as the expected results, so the spelling of the temporary directory
  // cannot cause a mismatch.
  const fs::path root = dir.path().lexically_normal();
  const std::pair<const char*, fs::path> cases[] = {
      {"models/a.bin", root / "models" / "a.bin"},
      {"/models/a.bin", root / "models" / "a.bin"},
      {"a/./b/../c/", root / "a" / "c"},
      {"", root},
  };
  // The paths are worked out from the text alone: none of these files exists, and the resources
  // are not in the manifest.
  for (const auto& [target, want] : cases) {
    Resource r;
    r.TargetPath = target;
    EXPECT_EQ(dm->targetPath(r), want) << target;
  }
}

}  // namespace
}  // namespace vl::download
