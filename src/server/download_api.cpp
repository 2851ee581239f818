/*
 * Serves the download routes by turning each request into calls on the download manager. Pausing
 * and resuming are called on the request's own thread, while downloads run on detached threads
 * started by spawnTask, which admits a run only while the task group is open and fewer than
 * maxRuns are under way. Start and background on-demand requests are answered once the thread
 * exists, and errors of their runs go to the log, not into the answer. A synchronous on-demand
 * request waits for its run or the time limit, and answerOnDemand turns the outcome into a status
 * code.
 */
#include <array>
#include <atomic>
#include <exception>
#include <unordered_set>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/id_list.hpp"
#include "server/download_api.hpp"

namespace vl::server {

namespace {

struct StartRequest {
  std::vector<std::string> ResourceIDs;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("resource_ids", &StartRequest::ResourceIDs)};
  }
};

// Body of both pause and resume; an empty id means all resources.
struct PauseRequest {
  std::string ResourceID;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("resource_id", &PauseRequest::ResourceID)};
  }
};

// Without "sync" the download runs in the background, and an empty priority becomes "high" in the
// handler.
struct OnDemandRequest {
  std::string ResourceID;
  bool Sync = false;
  std::string Priority;
  static constexpr auto jsonFields() {
    using json::field;
    return std::tuple{field("resource_id", &OnDemandRequest::ResourceID),
                      field("sync", &OnDemandRequest::Sync),
                      field("priority", &OnDemandRequest::Priority)};
  }
};

struct StatusResponse {
  std::map<std::string, download::DownloadState> Resources;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("resources", &StatusResponse::Resources)};
  }
};

bool declaresBody(const Request& req) { return req.contentLength && *req.contentLength > 0; }

void writeStatus(Response& res, const char* status) {
  json::Value v;
  v["status"] = status;
  writeJSON(res, v);
}

// Each id once, in the order first given: a long list of repeats must not
// cost a run per repeat.
std::vector<std::string> uniqueIds(std::vector<std::string> ids) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  // insert copies the id before the move empties it, and second is true only for a first sighting:
  // a, b, a gives a, b.
  for (auto& id : ids)
    if (seen.insert(id).second) out.push_back(std::move(id));
  return out;
}

void writeBusy(Response& res) { writeError(res, 503, "Server busy"); }

// The message of an exception escaping a download run.
std::string crashText(std::exception_ptr p) {
  try {
    std::rethrow_exception(std::move(p));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

DownloadApi::DownloadApi(const manifest::Manifest& manifest, download::DownloadManager& dm,
                         Context ctx, std::shared_ptr<TaskGroup> tasks, Limits limits)
    : manifest_(manifest), dm_(dm), ctx_(std::move(ctx)), tasks_(std::move(tasks)), limits_(limits) {}

void DownloadApi::addRoutes(httpd::Router& mux) {
  mux.handle("/api/manifest", bindHandler(this, &DownloadApi::handleManifest));
  mux.handle("/api/status", bindHandler(this, &DownloadApi::handleStatus));
  mux.handle("/api/download/start", bindHandler(this, &DownloadApi::handleDownloadStart), true);
  mux.handle("/api/download/pause", bindHandler(this, &DownloadApi::handleDownloadPause), true);
  mux.handle("/api/download/resume", bindHandler(this, &DownloadApi::handleDownloadResume), true);
  mux.handle("/api/download/on-demand", bindHandler(this, &DownloadApi::handleOnDemandDownload), true);
}

// The membership is taken before the run count is touched and travels with the thread, so an owner
// that closes the group and waits for it keeps `this` alive until the run is over. `fn` must catch
// its own exceptions, since one escaping a thread ends the process.
template <class Fn>
DownloadApi::Spawn DownloadApi::spawnTask(Fn fn) {
  auto member = tasks_->enter();
  if (!member) return Spawn::stopping;
  // fetch_add returns the count before this run: with maxRuns 32, the 32nd run sees 31 and passes,
  // the 33rd sees 32 and gives its place back.
  if (runs_.fetch_add(1) >= limits_.maxRuns) {
    --runs_;
    return Spawn::busy;
  }
  try {
    std::thread([this, member = std::move(*member), fn = std::move(fn)]() mutable {
      fn();
      --runs_;  // before the membership ends: the server may go right after
    }).detach();
  } catch (const std::system_error& e) {
    --runs_;
    logf("[Server] Cannot start download task: {}", e.what());
    return Spawn::busy;
  }
  return Spawn::started;
}

// The manifest as loaded at start; later edits of the file are not seen.
void DownloadApi::handleManifest(const Request&, Response& res) { writeJSON(res, manifest_); }

void DownloadApi::handleStatus(const Request&, Response& res) {
  writeJSON(res, StatusResponse{dm_.GetAllStates()});
}

void DownloadApi::handleDownloadStart(const Request& req, Response& res) {
  StartRequest body;
  // A body of unknown length (chunked) or none is not read: all blocking.
  if (declaresBody(req)) {
    if (auto r = json::decodeFirst(req.body, body); !r) {
      writeError(res, 400, r.error().message());
      return;
    }
  }
  auto ids = uniqueIds(std::move(body.ResourceIDs));
  auto spawned = spawnTask([this, ids = std::move(ids)]() mutable {
    logf("[Server] Starting download for resources: {} (empty=all blocking)", idListText(ids));
    try {
      if (auto r = dm_.Start(ctx_, std::move(ids)); !r) logf("[Server] Download error: {}", r.error());
      logf("[Server] Download completed");
    } catch (...) {
      // A crash of one run must not end the launcher.
      logf("[Server] Download run crashed: {}", crashText(std::current_exception()));
    }
  });
  // Not "started" when nothing was.
  if (spawned != Spawn::started) return writeBusy(res);
  writeStatus(res, "started");
}

void DownloadApi::handleDownloadPause(const Request& req, Response& res) {
  PauseRequest body;
  // Decoding errors are ignored: whatever was filled in counts.
  if (declaresBody(req)) (void)json::decodeFirst(req.body, body);
  // When no id was decoded the string stays empty, which selects every resource.
  if (body.ResourceID.empty())
    dm_.PauseAll();
  else
    dm_.Pause(body.ResourceID);
  writeStatus(res, "paused");
}

void DownloadApi::handleDownloadResume(const Request& req, Response& res) {
  PauseRequest body;
  if (declaresBody(req)) (void)json::decodeFirst(req.body, body);
  if (body.ResourceID.empty())
    dm_.ResumeAll();
  else
    dm_.Resume(body.ResourceID);
  writeStatus(res, "resumed");
}

void DownloadApi::handleOnDemandDownload(const Request& req, Response& res) {
  OnDemandRequest body;
  // Unlike the other handlers, this one decodes without asking declaresBody, and a body that fails
  // to decode is refused.
  if (auto r = json::decodeFirst(req.body, body); !r) {
    writeError(res, 400, r.error().message());
    return;
  }
  const std::string id = body.ResourceID;
  if (!dm_.ResourceExists(id)) {
    writeError(res, 404, "Resource not found");
    return;
  }
  // A ready resource is answered here without taking one of the maxRuns places.
  if (dm_.IsResourceReady(id)) {
    json::Value v;
    v["message"] = "Resource already available";
    v["status"] = "ready";
    v["sync"] = body.Sync;
    writeJSON(res, v);
    return;
  }
  const std::string priority = body.Priority.empty() ? "high" : body.Priority;
  if (!body.Sync) return startOnDemand(res, id, priority);
  answerOnDemand(res, id, runOnDemand(id, priority));
}

void DownloadApi::startOnDemand(Response& res, const std::string& id, const std::string& priority) {
  // id and priority are copied into the closure, as the caller's strings are gone once the request
  // is answered.
  auto spawned = spawnTask([this, id, priority] {
    try {
      if (auto r = dm_.StartWithPriority(ctx_, {id}, priority); !r)
        logf("On-demand download error for {}: {}", id, r.error());
    } catch (...) {
      logf("[Server] On-demand download of {} crashed: {}", id,
           crashText(std::current_exception()));
    }
  });
  if (spawned != Spawn::started) return writeBusy(res);
  json::Value v;
  v["check_url"] = "/api/status";
  v["message"] = "Resource download started in background";
  v["status"] = "started";
  v["sync"] = false;
  writeJSON(res, v);
}

DownloadApi::OnDemandOutcome DownloadApi::runOnDemand(const std::string& id, const std::string& priority) {
  // The run delivers into a slot of its own; after a time-out nobody reads
  // it, and the run ends through the cancelled limited context.
  struct Slot {
    std::mutex mu;
    std::optional<Result<void>> result;
    Signal done;
  };
  // Shared with the run, which may still write to it after this call has returned.
  auto slot = std::make_shared<Slot>();
  // The limit starts before the spawn, and since the context derives from ctx_, a server stop ends
  // the wait too.
  auto [limited, release] = withTimeout(ctx_, limits_.onDemandTimeout);
  OnDemandOutcome out;
  out.spawned = spawnTask([this, id, priority, limited = limited, slot] {
    Result<void> r;
    try {
      r = dm_.StartWithPriority(limited, {id}, priority);
    } catch (...) {
      std::string what = crashText(std::current_exception());
      logf("[Server] On-demand download of {} crashed: {}", id, what);
      r = fail("download run crashed: {}", what);
    }
    {
      // The result is stored before the signal fires, so a waiter woken by it finds the result.
      std::lock_guard lock(slot->mu);
      slot->result = std::move(r);
    }
    slot->done.fire();
  });
  if (out.spawned != Spawn::started) {
    release();
    return out;
  }

  std::array<Signal, 2> waits{slot->done, limited.doneSignal()};
  (void)waitAny(waits);
  {
    std::lock_guard lock(slot->mu);
    out.result = slot->result;
  }
  // Read before release(), so that releasing the context does not count as a time-out. It can be
  // true beside a result, when the run ended close to the limit or because of it.
  out.timedOut = limited.done();
  release();
  return out;
}

// The order of the cases matters: a completed record gives success even when the limit has passed
// meanwhile, and time-outs are tested before errors, so that a run cut short by the limit gets 504
// and not 500.
void DownloadApi::answerOnDemand(Response& res, const std::string& id,
                            const OnDemandOutcome& o) const {
  if (o.spawned == Spawn::busy) return writeBusy(res);
  if (o.spawned == Spawn::stopping) {
    writeError(res, 504, "Download timeout");  // the server is stopping
    return;
  }
  if (o.result && *o.result) {
    // The scheduler reports a failed resource run only in its record.
    auto rec = dm_.state().getResource(id);
    if (rec && rec->Status == download::kStatusCompleted) {
      json::Value v;
      v["message"] = "Resource downloaded successfully";
      v["status"] = "completed";
      v["sync"] = true;
      writeJSON(res, v);
      return;
    }
    if (o.timedOut) {
      writeError(res, 504, "Download timeout");
      return;
    }
    // The record's own error is preferred; without one the text names the status, which is empty
    // when there is no record: resource x did not complete (status "").
    std::string why;
    if (rec && !rec->Error.empty())
      why = rec->Error;
    else
      why = fmt::format("resource {} did not complete (status \"{}\")", id,
                        rec ? rec->Status : std::string());
    writeError(res, 500, fmt::format("Download failed: {}", why));
    return;
  }
  // A result missing here means the limit or a server stop woke the request first.
  if (o.timedOut || !o.result) {
    writeError(res, 504, "Download timeout");
    return;
  }
  writeError(res, 500, fmt::format("Download failed: {}", o.result->error()));
}

}  // namespace vl::server
