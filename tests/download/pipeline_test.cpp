// The resource pipeline and the scheduler against a local HTTP server, with
// real files in a temporary application root.

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zip.h>

#include "common/context.hpp"
#include "common/sha256.hpp"
#include "download/manager.hpp"
#include "download/pipeline.hpp"
#include "support/support.hpp"
#include "support/test_http_server.hpp"
#include "sys/text.hpp"

namespace vl::download {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Behavior;
using test::LogCapture;
using test::TempDir;
using test::TestHttpServer;
namespace fs = std::filesystem;

constexpr auto kLimit = 30s;  // generous bound of every wait

// Polls every 2ms for conditions that have no signal to wait on, such as log lines or request
// counts. The condition is tested before the first sleep, so one that already holds costs nothing,
// and false means the limit passed. It runs on the calling thread without a lock, so what it reads
// must do its own locking.
template <class F>
bool waitUntil(F cond) {
  auto end = Clock::now() + kLimit;
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Gives the digest as lower-case hex, the form that a manifest entry has to match exactly.
std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finishHex();
}

std::string upper(std::string s) {
  // The inner cast matters because std::toupper is undefined for negative values, which a plain
  // char may hold.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Status announcements as they arrive; shared with the notifier's threads,
// which may outlive a test.
struct StatusLog {
  std::mutex mu;
  std::condition_variable cv;
  // Holds (id, status) pairs in the order the callbacks got the lock, which need not be the order
  // in which they were sent.
  std::vector<std::pair<std::string, std::string>> events;

  void add(const std::string& id, const std::string& status) {
    std::lock_guard lock(mu);
    events.emplace_back(id, status);
    cv.notify_all();
  }
  bool waitFor(const std::string& id, const std::string& status) {
    std::unique_lock lock(mu);
    // The predicate scans the whole history, so a status that arrived before the call counts and
    // the wait returns at once. It returns false if the pair has not turned up within the limit.
    return cv.wait_for(lock, kLimit, [&] {
      for (const auto& e : events) {
        if (e.first == id && e.second == status) return true;
      }
      return false;
    });
  }
  // Returns a copy taken under the lock, so the caller can sort or compare it while further
  // announcements arrive.
  std::vector<std::string> of(const std::string& id) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.first == id) out.push_back(e.second);
    }
    return out;
  }
};

Options fastOptions() {
  Options o;
  o.progressInterval = 5ms;
  o.dependencyTimeout = 10ms;
  // Two pauses fit the three attempts made per mirror: 1ms after the first failure and 2ms after
  // the second. Several tests match these values in the log text, so a change here must be carried
  // over to them.
  o.retryPauses = {1ms, 2ms};
  return o;
}

json mirror(const std::string& url, const std::string& source) {
  return json{{"url", url}, {"source", source}, {"region", "test"}};
}

// Builds a manifest entry whose target path is relative to the application root. An empty digest
// means that none is declared, and the verification is then skipped. The "blocking" priority puts
// the entry into the set that Start takes when it is given no ids.
json resource(const std::string& target, std::int64_t size, json urls,
              const std::string& sha = "") {
  return json{{"size", size}, {"urls", std::move(urls)}, {"sha256", sha},
              {"target_path", target}, {"priority", "blocking"}};
}

class PipelineTest : public ::testing::Test {
 protected:
  // Writes the manifest, opens a manager on it and subscribes the status log. A failure is
  // recorded and gives nullptr, because the fatal gtest assertions need a function returning void;
  // so each caller asserts the pointer before using it.
  std::unique_ptr<DownloadManager> makeManager(const json& resources,
                                               Options opts = fastOptions()) {
    json m{{"version", "1"}, {"resources", resources}};
    test::writeFile(root / "manifest.json", m.dump());
    auto mgr = DownloadManager::NewDownloadManager(root / "manifest.json", root / "state.json",
                                                   root.path(), 0, std::move(opts));
    EXPECT_TRUE(mgr.has_value()) << (mgr ? "" : mgr.error().message());
    if (!mgr) return nullptr;
    // The callback owns a share of the log instead of pointing at the fixture, so a late notifier
    // thread still finds it alive.
    auto st = statuses;
    (*mgr)->AddStatusCallback([st](const std::string& id, const std::string& s) { st->add(id, s); });
    return std::move(*mgr);
  }

  // Waits until an announcement sent after everything before it has arrived,
  // so that the absence of earlier ones can be checked.
  void drainAnnouncements(DownloadManager& mgr) {
    mgr.notifyStatusChange("~sentinel", "drained");
    ASSERT_TRUE(statuses->waitFor("~sentinel", "drained"));
  }

  // The announcements of `id` are exactly `expected`, in any order: they
  // run on threads of their own.
  void expectStatuses(DownloadManager& mgr, const std::string& id, std::vector<std::string> expected) {
    // Waiting for each expected status first keeps the comparison below from reading a list that
    // is still filling up.
    for (const auto& s : expected) ASSERT_TRUE(statuses->waitFor(id, s)) << id << " " << s;
    drainAnnouncements(mgr);
    auto got = statuses->of(id);
    // Sorting both sides makes the order irrelevant while duplicates still count: a status
    // announced twice fails the comparison.
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected) << id;
  }

  // The managers are locals of the test bodies, so they are gone before the directory, the server
  // and the log capture are destroyed.
  TempDir root;
  TestHttpServer srv;
  LogCapture logs;
  std::shared_ptr<StatusLog> statuses = std::make_shared<StatusLog>();
};

// ---- verifyFileSHA256 ----

TEST(VerifyFileSHA256, ComparesLowerCaseDigestExactly) {
  TempDir dir;
  const std::string content = test::patternBody(200000);
  const std::string digest = sha256Hex(content);
  test::writeFile(dir / "f", content);
  // Each row after the first changes one thing about the right digest: its case, a leading blank,
  // 63 digits in place of 64, or nothing left at all. None of them may match, so no trimming, case
  // folding or prefix comparison takes place.
  struct Case {
    std::string expected;
    bool match;
  } cases[] = {
      {digest, true},
      {upper(digest), false},
      {" " + digest, false},
      {digest.substr(0, 63), false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = verifyFileSHA256(dir / "f", c.expected);
    // A mismatch is a normal result with first set to false. An error is kept for a file that
    // cannot be read, as with the missing one below.
    ASSERT_TRUE(r.has_value()) << c.expected;
    EXPECT_EQ(r->first, c.match) << c.expected;
    // The actual digest is returned even when the expected one is wrong, which lets the caller
    // name both in its message.
    EXPECT_EQ(r->second, digest);
  }
  EXPECT_FALSE(verifyFileSHA256(dir / "missing", digest).has_value());

  // A digest taken as the file was written is used as it stands.
  auto known = verifyFileSHA256(dir / "missing", digest, digest);
  // The file does not exist, so success here proves that it was not opened.
  ASSERT_TRUE(known.has_value());
  EXPECT_EQ(*known, std::pair(true, digest));
  // A digest passed in replaces the reading, not the comparison: the upper-case form still fails.
  EXPECT_EQ(*verifyFileSHA256(dir / "f", upper(digest), digest), std::pair(false, digest));
}

// ---- One resource from start to finish ----

TEST_F(PipelineTest, DownloadsRecordsAndAnnouncesOneResource) {
  const std::string body = test::patternBody(300000);
  // The copy handed to the server shares the release signal with this one, so firing it here lets
  // the held answer go.
  Behavior hold{.hangBeforeHeaders = true};
  srv.addBody("/model.bin", body, hold);
  auto mgr = makeManager(json{{"model", resource("models/model.bin", static_cast<std::int64_t>(body.size()),
                                                 json::array({mirror(srv.url("/model.bin"), "primary")}),
                                                 sha256Hex(body))}});
  ASSERT_TRUE(mgr);

  // Read the file the moment "completed" is announced: it must be whole.
  auto seenAtCompletion = std::make_shared<std::promise<std::string>>();
  const fs::path file = root / "models/model.bin";
  mgr->AddStatusCallback([seenAtCompletion, file](const std::string&, const std::string& s) {
    if (s == kStatusCompleted) seenAtCompletion->set_value(test::readFile(file));
  });

  // Start blocks until its resources are done, so it runs on its own thread while the test looks
  // at the state halfway.
  auto run = std::async(std::launch::async, [&] { return mgr->Start(Context(), {"model"}); });

  // While the server holds the answer, the run's first record is in place.
  ASSERT_TRUE(statuses->waitFor("model", kStatusDownloading));
  auto first = mgr->state().getResource("model");
  ASSERT_TRUE(first.has_value());
  // The total already holds the 300000 bytes given in the manifest, although the server has not
  // sent a header yet.
  EXPECT_EQ(*first, (DownloadState{kStatusDownloading, 0, 0, static_cast<std::int64_t>(body.size()), 0, ""}));
  // The task is registered for as long as the run lasts; the same lookup finds nothing after the
  // end.
  EXPECT_NE(mgr->tasks().find("model"), nullptr);
  hold.release.fire();

  ASSERT_TRUE(run.get().has_value());
  // Announcements run on other threads, so this one may arrive after Start has returned.
  ASSERT_TRUE(statuses->waitFor("model", kStatusCompleted));
  // The order can be checked here because "downloading" had arrived before the server was
  // released.
  EXPECT_EQ(statuses->of("model"), (std::vector<std::string>{kStatusDownloading, kStatusCompleted}));

  auto fut = seenAtCompletion->get_future();
  ASSERT_EQ(fut.wait_for(kLimit), std::future_status::ready);
  // Comparing inside EXPECT_TRUE keeps a 300000-byte body out of the failure output.
  EXPECT_TRUE(fut.get() == body);
  EXPECT_TRUE(test::readFile(file) == body);

  const auto size = static_cast<std::int64_t>(body.size());
  // Progress is 100 and the bytes done equal the total, so no value from the middle of the
  // transfer stays behind in the record.
  EXPECT_EQ(mgr->state().getResource("model"),
            (DownloadState{kStatusCompleted, 100, size, size, 0, ""}));
  EXPECT_EQ(mgr->tasks().find("model"), nullptr);
  EXPECT_EQ(srv.requestCount("/model.bin"), 1);

  EXPECT_EQ(logs.count("[DownloadManager] Download order: [model]"), 1);
  EXPECT_EQ(logs.count("[DownloadManager] Starting download: model"), 1);
  EXPECT_EQ(logs.count(fmt::format("[Download] model trying URL 1/1: {} (source: primary)",
                                   srv.url("/model.bin"))),
            1);
  EXPECT_EQ(logs.count("[Download] model downloaded successfully from primary"), 1);
  EXPECT_EQ(logs.count("[Download] model verifying SHA256..."), 1);
  EXPECT_EQ(logs.count("[Download] model SHA256 verification passed"), 1);
  EXPECT_EQ(logs.count("[Download] model completed"), 1);
  EXPECT_EQ(logs.count("[DownloadManager] Download completed: model"), 1);
  EXPECT_EQ(logs.countContaining("retry"), 0);
}

// ---- Mirrors, retries and verification ----

TEST_F(PipelineTest, FallsBackToNextMirrorAfterThreeFailedAttempts) {
  const std::string body = test::patternBody(5000);
  srv.addBody("/broken", body, Behavior{.status = 503});
  srv.addBody("/good", body);
  auto mgr = makeManager(json{{"r", resource("r.bin", 5000,
                                             json::array({mirror(srv.url("/broken"), "first"),
                                                          mirror(srv.url("/good"), "second")}))}});
  ASSERT_TRUE(mgr);

  // Called directly, without the scheduler, so the outcome of the resource itself comes back to
  // the test.
  ASSERT_TRUE(downloadResource(*mgr, Context(), "r").has_value());

  EXPECT_EQ(srv.requestCount("/broken"), 3);
  EXPECT_EQ(srv.requestCount("/good"), 1);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_EQ(logs.count(fmt::format("[Download] r URL 1 attempt {} failed: HTTP 503", attempt)), 1);
  }
  // Three attempts have two pauses between them: the first failure waits 1ms, the second waits
  // 2ms, and the third goes on to the next mirror without a retry line.
  EXPECT_EQ(logs.count("[Download] r retry 1/3 after 1ms..."), 1);
  EXPECT_EQ(logs.count("[Download] r retry 2/3 after 2ms..."), 1);
  EXPECT_EQ(logs.count("[Download] r all retries failed for URL 1, trying next URL..."), 1);
  EXPECT_EQ(logs.count(fmt::format("[Download] r trying URL 2/2: {} (source: second)", srv.url("/good"))), 1);
  EXPECT_EQ(logs.count("[Download] r downloaded successfully from second"), 1);
  EXPECT_EQ(logs.countContaining("verifying SHA256"), 0);  // no digest declared
  EXPECT_TRUE(test::readFile(root / "r.bin") == body);
  EXPECT_EQ(mgr->state().getResource("r")->Status, kStatusCompleted);
}

TEST_F(PipelineTest, EveryMirrorFailingRecordsTheLastError) {
  srv.addBody("/a", "x", Behavior{.status = 500});
  srv.addBody("/b", "x", Behavior{.status = 404});
  auto mgr = makeManager(json{{"r", resource("r.bin", 1,
                                             json::array({mirror(srv.url("/a"), "a"),
                                                          mirror(srv.url("/b"), "b")}))}});
  ASSERT_TRUE(mgr);

  auto r = downloadResource(*mgr, Context(), "r");
  ASSERT_FALSE(r.has_value());
  // The error of the last mirror wins: the 500 answers of the first one appear neither in the
  // result nor in the record.
  EXPECT_EQ(r.error().message(), "HTTP 404");
  // The line is logged for the last URL as well, although no further one follows it.
  EXPECT_EQ(logs.count("[Download] r all retries failed for URL 2, trying next URL..."), 1);
  EXPECT_EQ(logs.count("[Download] r all URLs failed, last error: HTTP 404"), 1);
  // The failed record has its progress and sizes at zero, and the total from the manifest is not
  // kept.
  EXPECT_EQ(mgr->state().getResource("r"), (DownloadState{kStatusFailed, 0, 0, 0, 0, "HTTP 404"}));
  EXPECT_EQ(mgr->tasks().find("r"), nullptr);
}

TEST_F(PipelineTest, DigestMismatchDeletesFileAndNextMirrorSucceeds) {
  // Both bodies have 70000 bytes and differ in the pattern's second argument, so the length cannot
  // give the bad one away and the digest has to.
  const std::string good = test::patternBody(70000, 1);
  const std::string bad = test::patternBody(70000, 2);
  const std::string digest = sha256Hex(good);
  srv.addBody("/bad", bad);
  srv.addBody("/good", good);
  auto mgr = makeManager(json{{"r", resource("r.bin", 70000,
                                             json::array({mirror(srv.url("/bad"), "bad"),
                                                          mirror(srv.url("/good"), "good")}),
                                             digest)}});
  ASSERT_TRUE(mgr);

  ASSERT_TRUE(downloadResource(*mgr, Context(), "r").has_value());

  // A mismatch counts as a failed attempt like any other, so the bad mirror is asked three times
  // before the next one gets its turn.
  EXPECT_EQ(logs.count(fmt::format("[Download] r SHA256 mismatch: expected {}, got {}", digest,
                                   sha256Hex(bad))),
            3);
  // The bad file was deleted after each mismatch: no attempt resumed from it.
  auto badRequests = srv.requests("/bad");
  ASSERT_EQ(badRequests.size(), 3u);
  for (const auto& req : badRequests) EXPECT_FALSE(req.header("Range").has_value());
  ASSERT_EQ(srv.requestCount("/good"), 1);
  // The next mirror starts from byte zero too. Continuing from bytes left by the bad one would
  // have mixed two bodies.
  EXPECT_FALSE(srv.requests("/good")[0].header("Range").has_value());
  EXPECT_TRUE(test::readFile(root / "r.bin") == good);
  EXPECT_EQ(mgr->state().getResource("r")->Status, kStatusCompleted);
}

TEST_F(PipelineTest, UpperCaseDigestFailsEveryAttempt) {
  const std::string body = test::patternBody(4000);
  const std::string digest = upper(sha256Hex(body));
  srv.addBody("/f", body);
  auto mgr = makeManager(json{{"r", resource("r.bin", 4000, json::array({mirror(srv.url("/f"), "s")}),
                                             digest)}});
  ASSERT_TRUE(mgr);

  ASSERT_TRUE(mgr->Start(Context(), {"r"}).has_value());  // failures are not returned

  // The message quotes the expected digest as declared, in upper case, beside the computed one in
  // lower case.
  const std::string msg = fmt::format("SHA256 mismatch: expected {}, got {}", digest, sha256Hex(body));
  EXPECT_EQ(srv.requestCount("/f"), 3);
  for (const auto& req : srv.requests("/f")) EXPECT_FALSE(req.header("Range").has_value());
  // The file is deleted after the last mismatch as well, so a failed resource leaves nothing at
  // its target path.
  EXPECT_FALSE(fs::exists(root / "r.bin"));
  EXPECT_EQ(mgr->state().getResource("r"), (DownloadState{kStatusFailed, 0, 0, 0, 0, msg}));
  EXPECT_EQ(logs.count("[DownloadManager] Download failed: r - " + msg), 1);
  expectStatuses(*mgr, "r", {kStatusDownloading, kStatusFailed});
}

TEST_F(PipelineTest, FailedAttemptIsResumedWithARange) {
  const std::string body = test::patternBody(2500);
  // Every answer breaks off after 1000 bytes, so each attempt adds 1000.
  srv.addBody("/f", body, Behavior{.cutAfter = 1000});
  auto mgr = makeManager(json{{"r", resource("r.bin", 2500, json::array({mirror(srv.url("/f"), "s")}),
                                             sha256Hex(body))}});
  ASSERT_TRUE(mgr);

  ASSERT_TRUE(downloadResource(*mgr, Context(), "r").has_value());

  auto reqs = srv.requests("/f");
  // The answers bring 1000, 1000 and 500 bytes, which uses up the three attempts exactly. Had each
  // attempt started from zero, none would have got past byte 1000 and the download would have
  // failed.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_FALSE(reqs[0].header("Range").has_value());
  // The offset is the number of bytes already on disk: 1000 after the first break, 2000 after the
  // second.
  EXPECT_EQ(reqs[1].header("Range"), "bytes=1000-");
  EXPECT_EQ(reqs[2].header("Range"), "bytes=2000-");
  EXPECT_EQ(logs.count("[Download] r retry 1/3 after 1ms..."), 1);
  EXPECT_TRUE(test::readFile(root / "r.bin") == body);
  EXPECT_EQ(mgr->state().getResource("r"), (DownloadState{kStatusCompleted, 100, 2500, 2500, 0, ""}));
}

// The network goes silent under a request and the task is paused meanwhile
// (a lost link): the request ends at the stall limit, and that attempt, the
// only one allowed, neither fails the resource nor is followed by another
// before the resume.
TEST_F(PipelineTest, AttemptLostWhilePausedWaitsForTheResumeAndCostsNothing) {
  const std::string body = test::patternBody(3000);
  Behavior silent{.hangBeforeHeaders = true};
  srv.addBody("/f", body, silent);
  Options o = fastOptions();
  // With a single attempt allowed, the resource would fail at once if the lost one were counted.
  o.attemptsPerMirror = 1;
  // Long enough that the pause below comes first on a loaded machine too.
  o.stallTimeout = 1s;
  auto mgr = makeManager(json{{"r", resource("r.bin", 3000, json::array({mirror(srv.url("/f"), "s")}),
                                             sha256Hex(body))}},
                         o);
  ASSERT_TRUE(mgr);

  auto run = std::async(std::launch::async, [&] { return downloadResource(*mgr, Context(), "r"); });
  // The pause has to hit a request that is under way, so the test first waits until the task is
  // registered and the server has been asked.
  ASSERT_TRUE(waitUntil([&] { return mgr->tasks().find("r") != nullptr && srv.requestCount("/f") == 1; }));
  mgr->Pause("r");
  // The stall is logged as a failed attempt even though it is not charged, and the text shows the
  // limit set above.
  ASSERT_TRUE(waitUntil([&] {
    return logs.count("[Download] r URL 1 attempt 1 failed: transfer stalled: no data for 1s") == 1;
  })) << fmt::format("{}", logs.lines());
  ASSERT_TRUE(statuses->waitFor("r", kStatusPaused));
  EXPECT_EQ(mgr->state().getResource("r")->Status, kStatusPaused);
  EXPECT_EQ(srv.requestCount("/f"), 1);
  // The run is still blocked after its attempt has ended, so it is waiting for the resume and has
  // not returned an error.
  EXPECT_NE(run.wait_for(0s), std::future_status::ready);

  // Released before the resume, so the request that follows is answered without a second stall.
  silent.release.fire();
  mgr->Resume("r");
  ASSERT_EQ(run.wait_for(kLimit), std::future_status::ready);
  auto r = run.get();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // One request was lost and one was made after the resume.
  EXPECT_EQ(srv.requestCount("/f"), 2);
  EXPECT_TRUE(test::readFile(root / "r.bin") == body);
  EXPECT_EQ(logs.countContaining("all URLs failed"), 0);
}

TEST_F(PipelineTest, CorruptPartialFileIsCaughtAfterResumingAndFetchedAgain) {
  const std::string body = test::patternBody(200000);
  std::string partial = body.substr(0, 80000);
  // One flipped bit near the start of the 80000 bytes leaves the length intact, so the size gives
  // no hint of the damage.
  partial[100] ^= 0x01;
  test::writeFile(root / "r.bin", partial);
  srv.addBody("/f", body);
  auto mgr = makeManager(json{{"r", resource("r.bin", 200000, json::array({mirror(srv.url("/f"), "s")}),
                                             sha256Hex(body))}});
  ASSERT_TRUE(mgr);

  ASSERT_TRUE(downloadResource(*mgr, Context(), "r").has_value());

  // The digest in the message is that of the damaged start joined to the good remainder. This
  // shows that the bytes already on disk are hashed too, and not just those that were fetched.
  std::string resumed = partial + body.substr(80000);
  EXPECT_EQ(logs.count(fmt::format("[Download] r SHA256 mismatch: expected {}, got {}",
                                   sha256Hex(body), sha256Hex(resumed))),
            1);
  auto reqs = srv.requests("/f");
  ASSERT_EQ(reqs.size(), 2u);
  // The first request continues at byte 80000. After the mismatch the file is deleted, so the
  // second one asks for the whole body and repairs it.
  EXPECT_EQ(reqs[0].header("Range"), "bytes=80000-");
  EXPECT_FALSE(reqs[1].header("Range").has_value());
  EXPECT_TRUE(test::readFile(root / "r.bin") == body);
}

// ---- Dependencies and the scheduler ----

TEST(TopologicalSort, OrdersDependenciesFirstAndCutsCycles) {
  TempDir root;
  auto dep = [](json deps) { return json{{"depends_on", std::move(deps)}}; };
  // A chain where c needs b and b needs a, a missing "x" under c, a pair that need each other, and
  // one key that needs itself.
  json resources{{"a", dep({})},
                 {"b", dep({"a"})},
                 {"c", dep({"b", "x"})},
                 {"p", dep({"q"})},
                 {"q", dep({"p"})},
                 {"s", dep({"s"})}};
  test::writeFile(root / "manifest.json", json{{"resources", resources}}.dump());
  auto mgr = DownloadManager::NewDownloadManager(root / "manifest.json", root / "state.json",
                                                 root.path(), 0);
  ASSERT_TRUE(mgr.has_value());
  // A key is placed after the dependencies reached from it. For {"p"}, the walk goes from p to q,
  // finds p already being visited and stops there, so q is placed first and then p. Starting from
  // q gives the opposite order, so a cycle is cut where the walk closes it. Repeated requests
  // yield one entry, and unknown keys stay in the list so that the scheduler can report them.
  struct Case {
    std::vector<std::string> in, out;
  } cases[] = {
      {{}, {}},
      {{"b"}, {"a", "b"}},
      {{"a", "a"}, {"a"}},
      {{"c", "a"}, {"a", "b", "x", "c"}},  // unknown "x" kept where first met
      {{"ghost", "b"}, {"ghost", "a", "b"}},
      {{"p"}, {"q", "p"}},
      {{"q", "p"}, {"p", "q"}},
      {{"s"}, {"s"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(topologicalSort((*mgr)->manifest(), c.in), c.out) << fmt::format("{}", fmt::join(c.in, ","));
  }
}

// Many small resources from one host: one connection per run going at a
// time, whatever the server does with it, and none left after PauseAll.
TEST_F(PipelineTest, ResourcesFromOneHostShareAConnectionPerRun) {
  constexpr int kCount = 6;
  struct Case {
    const char* name;
    Behavior behavior;
    int runs;         // Start calls at once, each with its own resources
    int connections;  // at most
  } cases[] = {
      {"kept", {}, 1, 1},
      {"closed by the server", {.closeAfterResponse = true, .closeSilently = true}, 1, kCount},
      {"two runs at once", {}, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a directory and a server of its own, so its connection count starts at zero.
    TempDir dir;
    TestHttpServer host;
    json resources = json::object();
    std::vector<std::vector<std::string>> runIds(c.runs);
    for (int i = 0; i < kCount * c.runs; ++i) {
      // Sizes and patterns differ between resources, so a body delivered to the wrong file would
      // be noticed.
      std::string id = fmt::format("r{}", i), body = test::patternBody(10000 + i, i);
      host.addBody("/" + id, body, c.behavior);
      // Half with a digest: the hashed transfer returns its connection too.
      resources[id] = resource(id + ".bin", static_cast<std::int64_t>(body.size()),
                               json::array({mirror(host.url("/" + id), "s")}),
                               i % 2 == 0 ? sha256Hex(body) : "");
      // Deals the ids out in turn: with two runs, r0, r2 and so on go to the first and r1, r3 and
      // so on to the second. No resource is shared, so neither run waits for the other.
      runIds[i % c.runs].push_back(id);
    }
    test::writeFile(dir / "manifest.json", json{{"version", "1"}, {"resources", resources}}.dump());
    auto mgr = DownloadManager::NewDownloadManager(dir / "manifest.json", dir / "state.json",
                                                   dir.path(), 0, fastOptions());
    ASSERT_TRUE(mgr) << mgr.error().message();
    std::vector<std::future<Result<void>>> runs;
    for (const auto& ids : runIds) {
      runs.push_back(std::async(std::launch::async, [&, ids] { return (*mgr)->Start(Context(), ids); }));
    }
    // Collecting the results waits for every run, so the files and counts below are final.
    for (auto& r : runs) EXPECT_TRUE(r.get().has_value());
    for (int i = 0; i < kCount * c.runs; ++i) {
      std::string id = fmt::format("r{}", i);
      EXPECT_EQ((*mgr)->state().getResource(id)->Status, kStatusCompleted) << id;
      EXPECT_TRUE(test::readFile(dir / (id + ".bin")) == test::patternBody(10000 + i, i)) << id;
    }
    EXPECT_LE(host.connectionCount(), c.connections);
    // With one run the two bounds meet, giving exactly 1 kept connection or exactly 6 when the
    // server closes each one. Two runs may use 1 or 2, depending on how far they overlap.
    EXPECT_GE(host.connectionCount(), c.runs == 1 ? c.connections : 1);
    (*mgr)->PauseAll();
    // The server notices a closed connection a little later, so the count is polled.
    EXPECT_TRUE(waitUntil([&] { return host.openConnections() == 0; }));
  }
}

TEST_F(PipelineTest, StartDownloadsDependencyFirst) {
  srv.addBody("/a", "aaa");
  srv.addBody("/b", "bbb");
  json b = resource("b.bin", 3, json::array({mirror(srv.url("/b"), "s")}));
  b["depends_on"] = {"a"};
  auto mgr = makeManager(json{{"a", resource("a.bin", 3, json::array({mirror(srv.url("/a"), "s")}))},
                              {"b", b}});
  ASSERT_TRUE(mgr);

  // Only "b" is asked for; "a" joins the order because "b" depends on it.
  ASSERT_TRUE(mgr->Start(Context(), {"b"}).has_value());

  EXPECT_EQ(logs.count("[DownloadManager] Download order: [a b]"), 1);
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/a");
  EXPECT_EQ(reqs[1].path, "/b");
  // Besides the ordering, "b" checks its dependency itself. By then "a" is recorded as completed,
  // so the wait ends with the ready line.
  EXPECT_EQ(logs.count("[Download] b waiting for dependency: a"), 1);
  EXPECT_EQ(logs.count("[Download] b dependency ready: a"), 1);
  EXPECT_EQ(mgr->state().getResource("a")->Status, kStatusCompleted);
  EXPECT_EQ(mgr->state().getResource("b")->Status, kStatusCompleted);
}

// A dependency recorded failed with no run to retry it fails its dependent
// at once; while a run of it is under way, its end wakes the wait. No wait
// here may run into the (hour-long) dependency limit.
TEST_F(PipelineTest, DependencyWaitEndsWithTheDependencysRun) {
  Behavior hold{.hangBeforeHeaders = true};
  srv.addBody("/a", "aaa", hold);
  srv.addBody("/b", "bbb");
  json b = resource("b.bin", 3, json::array({mirror(srv.url("/b"), "s")}));
  b["depends_on"] = {"a"};
  Options o = fastOptions();
  // An hour is far beyond the limit of the waits below, so a wait that ended by its timeout and
  // not by the event would fail the test.
  o.dependencyTimeout = 1h;
  auto mgr = makeManager(
      json{{"a", resource("a.bin", 3, json::array({mirror(srv.url("/a"), "s")}))}, {"b", b}}, o);
  ASSERT_TRUE(mgr);
  // Plants the record of an earlier failure while no task for "a" is registered.
  mgr->state().updateResource("a", DownloadState{kStatusFailed, 0, 0, 0, 0, "HTTP 404"});

  auto failed = std::async(std::launch::async, [&] { return downloadResource(*mgr, Context(), "b"); });
  ASSERT_EQ(failed.wait_for(kLimit), std::future_status::ready);
  auto r = failed.get();
  ASSERT_FALSE(r.has_value());
  // The dependent's error carries the reason recorded for the dependency.
  EXPECT_EQ(r.error().message(), "dependency a failed: HTTP 404");
  // The dependency is checked before anything is fetched, so the server is not asked for "b".
  EXPECT_EQ(srv.requestCount("/b"), 0);

  // A retry of "a" under way: "b" waits for its end, not for the old record.
  auto runA = std::async(std::launch::async, [&] { return downloadResource(*mgr, Context(), "a"); });
  // Once the request for "a" has arrived, its run is under way and the server holds it there, so
  // "b" meets a live run together with the old failed record.
  ASSERT_TRUE(test::eventually([&] { return srv.requestCount("/a") == 1; }));
  auto runB = std::async(std::launch::async, [&] { return downloadResource(*mgr, Context(), "b"); });
  // The count is 2 because the failed run of "b" above has already logged this line once.
  ASSERT_TRUE(test::eventually([&] { return logs.count("[Download] b waiting for dependency: a") == 2; }));
  EXPECT_EQ(runB.wait_for(50ms), std::future_status::timeout);
  // Lets "a" finish. The end of its run must wake "b", which then reads the new completed record.
  hold.release.fire();
  ASSERT_EQ(runA.wait_for(kLimit), std::future_status::ready);
  ASSERT_EQ(runB.wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(runA.get().has_value());
  auto rb = runB.get();
  ASSERT_TRUE(rb.has_value()) << rb.error().message();
  EXPECT_EQ(mgr->state().getResource("b")->Status, kStatusCompleted);
}

// Resources that complete close together share saves of the state file;
// still, each "completed" is announced only once the file on disk holds it
// and the downloaded file it covers, and Start returns once all are there.
TEST_F(PipelineTest, EachCompletionIsOnDiskWhenAnnounced) {
  // Thirty tiny bodies finish close together, which gives several completions the chance to share
  // one save.
  constexpr int kCount = 30;
  json resources;
  std::vector<std::string> ids;
  for (int i = 0; i < kCount; ++i) {
    const std::string id = fmt::format("r{:02}", i);
    srv.addBody("/" + id, id + "-body");
    // The "-body" suffix has 5 characters, so "r07" with its 3 gives a size of 8.
    resources[id] = resource(id + ".bin", static_cast<std::int64_t>(id.size() + 5),
                             json::array({mirror(srv.url("/" + id), "s")}));
    ids.push_back(id);
  }
  auto mgr = makeManager(resources);
  ASSERT_TRUE(mgr);

  const fs::path statePath = root / "state.json";
  auto completedOnDisk = [statePath](const std::string& id) {
    // Parsing without exceptions turns a missing or half-written file into a discarded value,
    // which then counts as not on disk.
    auto doc = json::parse(test::readFile(statePath), nullptr, false);
    return !doc.is_discarded() && doc["resources"].contains(id) &&
           doc["resources"][id]["status"] == kStatusCompleted;
  };
  struct Seen {
    std::mutex mu;
    std::vector<std::string> late;
  };
  auto seen = std::make_shared<Seen>();
  const fs::path dir = root.path();
  // Captures by value, since notifier threads may call it after the locals of this test are gone.
  mgr->AddStatusCallback([=](const std::string& id, const std::string& s) {
    if (s != kStatusCompleted) return;
    // Record and file are checked at the moment of the announcement; an id that lacks either one
    // is kept for the verdict at the end.
    if (!completedOnDisk(id) || test::readFile(dir / (id + ".bin")) != id + "-body") {
      std::lock_guard lk(seen->mu);
      seen->late.push_back(id);
    }
  });

  ASSERT_TRUE(mgr->Start(Context(), ids).has_value());
  for (const auto& id : ids) {
    // Checked right after Start without polling, because Start must not return before the last
    // record is saved.
    EXPECT_TRUE(completedOnDisk(id)) << id;
    EXPECT_EQ(logs.count("[DownloadManager] Download completed: " + id), 1) << id;
  }
  for (const auto& id : ids) ASSERT_TRUE(statuses->waitFor(id, kStatusCompleted)) << id;
  drainAnnouncements(*mgr);
  std::lock_guard lk(seen->mu);
  EXPECT_TRUE(seen->late.empty()) << fmt::format("{}", fmt::join(seen->late, " "));
}

TEST_F(PipelineTest, UnknownKeyFailsWithoutRecordAndUnmetDependenciesAreRecorded) {
  json b = resource("b.bin", 1, json::array({mirror(srv.url("/b"), "s")}));
  // Two ways to miss a dependency: "b" needs a key that is absent from the manifest, while "c"
  // needs one that exists but that no run in this test fetches.
  b["depends_on"] = {"ghost"};
  json c = resource("c.bin", 1, json::array({mirror(srv.url("/c"), "s")}));
  c["depends_on"] = {"a"};
  auto mgr = makeManager(json{{"a", resource("a.bin", 1, json::array({mirror(srv.url("/a"), "s")}))},
                              {"b", b},
                              {"c", c}});
  ASSERT_TRUE(mgr);

  ASSERT_TRUE(mgr->StartWithPriority(Context(), {"b"}, "high").has_value());

  EXPECT_EQ(logs.count("[Download] Starting on-demand download with high priority: [b]"), 1);
  // The missing key is in the order, so the scheduler tries it too and reports a failure of its
  // own, apart from that of "b".
  EXPECT_EQ(logs.count("[DownloadManager] Download order: [ghost b]"), 1);
  EXPECT_EQ(logs.count("[DownloadManager] Download failed: ghost - resource not found: ghost"), 1);
  EXPECT_EQ(logs.count("[DownloadManager] Download failed: b - dependency not found: ghost"), 1);
  EXPECT_EQ(logs.count("[Download] b waiting for dependency: ghost"), 1);
  EXPECT_EQ(logs.countContaining("dependency ready"), 0);
  expectStatuses(*mgr, "ghost", {kStatusFailed});
  expectStatuses(*mgr, "b", {kStatusFailed});
  // A key without a manifest entry gets no record, although its failure is announced.
  EXPECT_FALSE(mgr->state().getResource("ghost").has_value());
  EXPECT_EQ(mgr->state().getResource("b"),
            (DownloadState{kStatusFailed, 0, 0, 0, 0, "dependency not found: ghost"}));

  // A dependency that exists but is never installed: the wait runs out.
  auto r = downloadResource(*mgr, Context(), "c");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "dependency not met after timeout: a");
  EXPECT_EQ(mgr->state().getResource("c"),
            (DownloadState{kStatusFailed, 0, 0, 0, 0, "dependency not met after timeout: a"}));
  // Waiting for a dependency does not start it: even "a" is not requested when "c" is downloaded
  // directly.
  EXPECT_EQ(srv.requests().size(), 0u);
}

TEST_F(PipelineTest, CompletedResourcesAreSkippedSilently) {
  srv.addBody("/a", "aaa");
  srv.addBody("/b", "bbb");
  auto mgr = makeManager(json{{"a", resource("a.bin", 3, json::array({mirror(srv.url("/a"), "s")}))},
                              {"b", resource("b.bin", 3, json::array({mirror(srv.url("/b"), "s")}))}});
  ASSERT_TRUE(mgr);
  // Sets up what a finished download leaves behind, the record here and the file with its 3 bytes
  // below, so both resources count as done.
  const DownloadState done{kStatusCompleted, 100, 3, 3, 0, ""};
  mgr->state().updateResource("a", done);
  mgr->state().updateResource("b", done);
  test::writeFile(root / "a.bin", "aaa");
  test::writeFile(root / "b.bin", "bbb");

  // The default set (both are "blocking") is all completed.
  ASSERT_TRUE(mgr->Start(Context(), {}).has_value());
  EXPECT_EQ(logs.count("[DownloadManager] All resources already completed"), 1);
  EXPECT_EQ(logs.countContaining("Download order"), 0);

  // The direct call bypasses that filter and relies on the pipeline's own check, which logs a skip
  // and returns success.
  ASSERT_TRUE(downloadResource(*mgr, Context(), "a").has_value());
  EXPECT_EQ(logs.count("[Download] a already completed, skipping"), 1);

  drainAnnouncements(*mgr);
  // Skipping must not announce "completed" again, or listeners would take old work for new.
  EXPECT_TRUE(statuses->of("a").empty());
  EXPECT_TRUE(statuses->of("b").empty());
  EXPECT_EQ(srv.requests().size(), 0u);
  EXPECT_EQ(mgr->state().getResource("a"), done);
}

TEST_F(PipelineTest, EndedContextStopsStartBeforeTheFirstResource) {
  srv.addBody("/a", "aaa");
  auto mgr = makeManager(json{{"a", resource("a.bin", 3, json::array({mirror(srv.url("/a"), "s")}))}});
  ASSERT_TRUE(mgr);
  auto [ctx, cancel] = withCancel(Context());
  cancel();

  auto r = mgr->Start(ctx, {"a"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrorCode::canceled));
  // The order is worked out and logged before the context is looked at, so this line appears even
  // in a run that is cancelled from the start.
  EXPECT_EQ(logs.count("[DownloadManager] Download order: [a]"), 1);
  EXPECT_EQ(logs.countContaining("Starting download"), 0);
  // No record means that the resource can be started later as if it had not been touched.
  EXPECT_FALSE(mgr->state().getResource("a").has_value());
}

// ---- Installation steps ----

#ifndef _WIN32  // shell scripts as the commands
TEST_F(PipelineTest, ResourceWithoutURLsRunsOnlyPostInstall) {
  // The marker is written to a relative path and read back from the root below, which shows that
  // the commands run with the application root as their working directory.
  test::writeFile(root / "ok.sh", "#!/bin/sh\necho installed > marker.txt\n");
  test::writeFile(root / "bad.sh", "#!/bin/sh\necho broken\nexit 3\n");
  ::chmod((root / "ok.sh").c_str(), 0755);
  ::chmod((root / "bad.sh").c_str(), 0755);
  // "extract" is ignored without a download.
  auto tool = [](const char* script) {
    return json{{"target_path", "tools"}, {"extract", true}, {"extract_format", "zip"},
                {"post_install", script}};
  };
  auto mgr = makeManager(json{{"good", tool("ok.sh")}, {"bad", tool("bad.sh")}, {"empty", json::object()}});
  ASSERT_TRUE(mgr);

  auto good = downloadResource(*mgr, Context(), "good");
  ASSERT_TRUE(good.has_value()) << good.error().message();
  EXPECT_EQ(test::readFile(root / "marker.txt"), "installed\n");
  EXPECT_EQ(mgr->state().getResource("good"), (DownloadState{kStatusCompleted, 100, 0, 0, 0, ""}));

  auto bad = downloadResource(*mgr, Context(), "bad");
  ASSERT_FALSE(bad.has_value());
  // The script's output becomes part of the error, so the record explains what went wrong beyond
  // the exit code.
  EXPECT_NE(bad.error().message().find("broken"), std::string::npos) << bad.error().message();
  EXPECT_EQ(mgr->state().getResource("bad"),
            (DownloadState{kStatusFailed, 0, 0, 0, 0, bad.error().message()}));

  // Nothing to fetch and nothing to run: completed at once.
  ASSERT_TRUE(downloadResource(*mgr, Context(), "empty").has_value());
  EXPECT_EQ(mgr->state().getResource("empty"), (DownloadState{kStatusCompleted, 100, 0, 0, 0, ""}));

  for (const char* id : {"good", "bad", "empty"}) {
    EXPECT_EQ(logs.count(fmt::format("[Download] {} has no URLs, running post-install only", id)), 1);
  }
  expectStatuses(*mgr, "good", {kStatusDownloading, kStatusCompleted});
  // No "failed" is announced here, although the record says so. The tests that expect that
  // announcement go through Start, while this one calls downloadResource directly.
  expectStatuses(*mgr, "bad", {kStatusDownloading});
  expectStatuses(*mgr, "empty", {kStatusDownloading, kStatusCompleted});
}
#endif

// Builds an archive in `dir` and returns its bytes, or an empty string if any step fails; the
// caller has to check for that.
std::string makeZip(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& entries) {
  const fs::path p = dir / "built.zip";
  int err = 0;
  zip_t* z = zip_open(sys::fromPath(p).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (z == nullptr) return {};
  for (const auto& [name, data] : entries) {
    // The last argument 0 leaves the buffer with the caller, and libzip reads it as late as
    // zip_close. The entries must therefore stay alive and unchanged until then, which the
    // reference parameter provides.
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    // A successful zip_file_add takes over the source. After a failure it still belongs to this
    // function and has to be freed here.
    if (src == nullptr || zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE) < 0) {
      zip_source_free(src);
      zip_discard(z);
      return {};
    }
  }
  // The archive is written at this point. If that fails, the handle stays open, so it has to be
  // discarded.
  if (zip_close(z) != 0) {
    zip_discard(z);
    return {};
  }
  return test::readFile(p);
}

TEST_F(PipelineTest, ArchiveIsUnpackedAndItsDownloadRemoved) {
  TempDir scratch;
  const std::string zip = makeZip(scratch.path(), {{"docs/readme.txt", "read me"}, {"bin/tool", "tool"}});
  ASSERT_FALSE(zip.empty());
  srv.addBody("/pkg.zip", zip);
  auto archive = [&](const char* target, const char* format) {
    json r = resource(target, static_cast<std::int64_t>(zip.size()),
                      json::array({mirror(srv.url("/pkg.zip"), "s")}), sha256Hex(zip));
    r["extract"] = true;
    r["extract_format"] = format;
    return r;
  };
  // Both entries fetch the same valid archive, so the declared format alone decides between
  // success and failure.
  auto mgr = makeManager(json{{"pkg", archive("pkg", "zip")}, {"odd", archive("odd", "rar")}});
  ASSERT_TRUE(mgr);

  auto ok = downloadResource(*mgr, Context(), "pkg");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  // The entry is "docs/readme.txt" in the archive but lands directly in the target: the first path
  // component is dropped. The same happens to "bin/tool".
  EXPECT_EQ(test::readFile(root / "pkg/readme.txt"), "read me");
  EXPECT_EQ(test::readFile(root / "pkg/tool"), "tool");
  // The archive is downloaded to the target path plus ".tmp", because the target itself becomes
  // the directory, and it is removed after unpacking.
  EXPECT_FALSE(fs::exists(root / "pkg.tmp"));
  EXPECT_EQ(mgr->state().getResource("pkg")->Status, kStatusCompleted);
  EXPECT_TRUE(mgr->IsResourceReady("pkg"));

  auto failed = downloadResource(*mgr, Context(), "odd");
  ASSERT_FALSE(failed.has_value());
  // The format is looked at after the download, so an unsupported one fails with the whole archive
  // already on disk.
  EXPECT_EQ(failed.error().message(), "unsupported extract format: rar");
  EXPECT_TRUE(test::readFile(root / "odd.tmp") == zip);  // the archive stays for a later run
  EXPECT_FALSE(fs::exists(root / "odd"));
  EXPECT_EQ(mgr->state().getResource("odd"),
            (DownloadState{kStatusFailed, 0, 0, 0, 0, "unsupported extract format: rar"}));

  for (const char* id : {"pkg", "odd"}) {
    EXPECT_EQ(logs.count(fmt::format("[Download] {} extracting...", id)), 1);
  }
  expectStatuses(*mgr, "pkg", {kStatusDownloading, kStatusExtracting, kStatusCompleted});
  expectStatuses(*mgr, "odd", {kStatusDownloading, kStatusExtracting});
}

// ---- Cancellation and overlapping runs ----

TEST_F(PipelineTest, CancelDuringRetryPauseReturnsContextErrorWithoutRecord) {
  srv.addBody("/f", "x", Behavior{.status = 500});
  Options o = fastOptions();
  // Ten minutes is well past the limit of the wait below, so the run can end in time only if
  // cancelling breaks into the pause.
  o.retryPauses = {10min, 10min};
  auto mgr = makeManager(json{{"r", resource("r.bin", 1, json::array({mirror(srv.url("/f"), "s")}))}}, o);
  ASSERT_TRUE(mgr);
  auto [ctx, cancel] = withCancel(Context());

  auto run = std::async(std::launch::async, [&, ctx = ctx] { return downloadResource(*mgr, ctx, "r"); });
  // Cancelling after this line has been logged makes sure that the first attempt has failed and
  // the retry is due.
  ASSERT_TRUE(waitUntil([&] { return logs.count("[Download] r retry 1/3 after 10m0s...") == 1; }));
  cancel();
  ASSERT_EQ(run.wait_for(kLimit), std::future_status::ready);

  auto r = run.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrorCode::canceled));
  // Cancellation is not a failure: the record stays as it was at the start, "downloading" with the
  // total of 1 byte and no error text.
  EXPECT_EQ(mgr->state().getResource("r"), (DownloadState{kStatusDownloading, 0, 0, 1, 0, ""}));
  EXPECT_EQ(srv.requestCount("/f"), 1);
  EXPECT_EQ(mgr->tasks().find("r"), nullptr);
  EXPECT_EQ(logs.countContaining("all URLs failed"), 0);
}

TEST_F(PipelineTest, OverlappingRunsOfOneKeyDownloadItOnce) {
  const std::string body = test::patternBody(100000);
  // The server stops after 40000 of the 100000 bytes, which keeps the first run busy while others
  // ask for the same key.
  Behavior stall{.stallAfter = 40000};
  srv.addBody("/f", body, stall);
  auto mgr = makeManager(json{{"r", resource("r.bin", 100000, json::array({mirror(srv.url("/f"), "s")}),
                                             sha256Hex(body))}});
  ASSERT_TRUE(mgr);

  auto first = std::async(std::launch::async, [&] { return mgr->Start(Context(), {"r"}); });
  // The second run may start only when the first one owns the key; otherwise either could become
  // the one that downloads.
  ASSERT_TRUE(waitUntil([&] { return srv.requestCount("/f") == 1; }));
  auto second = std::async(std::launch::async, [&] { return mgr->Start(Context(), {"r"}); });
  ASSERT_TRUE(waitUntil([&] {
    return logs.count("[Download] r is already being downloaded, waiting for that run to end") == 1;
  }));

  // A waiting run whose own context ends gives up with that context's error.
  auto [ctx, cancel] = withCancel(Context());
  auto third = std::async(std::launch::async, [&, ctx = ctx] { return downloadResource(*mgr, ctx, "r"); });
  // The line is counted over the whole test, so 2 means that the third run is now waiting beside
  // the second.
  ASSERT_TRUE(waitUntil([&] {
    return logs.count("[Download] r is already being downloaded, waiting for that run to end") == 2;
  }));
  cancel();
  ASSERT_EQ(third.wait_for(kLimit), std::future_status::ready);
  auto t = third.get();
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(t.error().is(ErrorCode::canceled));
  EXPECT_NE(mgr->tasks().find("r"), nullptr);  // the first run's task is untouched

  // Lets the first run finish, which in turn ends the wait of the second.
  stall.release.fire();
  ASSERT_EQ(first.wait_for(kLimit), std::future_status::ready);
  ASSERT_EQ(second.wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(second.get().has_value());

  EXPECT_EQ(srv.requestCount("/f"), 1);
  // The waiting run looks at the record again once the first has ended, finds it completed and
  // skips the transfer.
  EXPECT_EQ(logs.count("[Download] r already completed, skipping"), 1);
  // Both Start calls report the resource as completed, the one that fetched it and the one that
  // waited, so the line appears twice for a single request.
  EXPECT_EQ(logs.count("[DownloadManager] Download completed: r"), 2);
  EXPECT_TRUE(test::readFile(root / "r.bin") == body);
  EXPECT_EQ(mgr->state().getResource("r")->Status, kStatusCompleted);
}

}  // namespace
}  // namespace vl::download
