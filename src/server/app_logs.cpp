// GET /api/app/logs?service=<key>, and the "app_log" and "app_status"
// messages of the WebSocket channel.

#include "server/app_logs.hpp"

#include <algorithm>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "common/log.hpp"

#include <fmt/chrono.h>

#include "server/app_api.hpp"
#include "server/server.hpp"

namespace vl::server {

// A token bucket per service: each admitted line costs one token, and time refills them up to the
// burst. When a line is admitted, `dropped` receives the number refused since the last report and
// the count restarts; on refusal `dropped` is left untouched.
bool LogRateLimiter::admit(const std::string& service, Clock::time_point now, std::uint64_t& dropped) {
  std::lock_guard lock(mu_);
  auto [it, fresh] = buckets_.try_emplace(service, Bucket{o_.burst, now, 0, now, false});
  Bucket& b = it->second;
  // Set for refused lines too, since the quiet period is measured from the last line of any kind.
  b.lastLine = now;
  if (!fresh) {
    const std::chrono::duration<double> gone = now - b.last;
    b.tokens = std::min(o_.burst, b.tokens + gone.count() * o_.linesPerSecond);
    b.last = now;
  }
  if (b.tokens < 1) {
    ++b.dropped;
    return false;
  }
  b.tokens -= 1;
  dropped = b.dropped;
  b.dropped = 0;
  return true;
}

// True for one caller at a time: the flag stays set until flushAfterQuiet clears it, so a long
// burst does not start a watcher for every refused line.
bool LogRateLimiter::startWatch(const std::string& service) {
  std::lock_guard lock(mu_);
  auto it = buckets_.find(service);
  if (it == buckets_.end() || it->second.watched || it->second.dropped == 0) return false;
  it->second.watched = true;
  return true;
}

// Returns how long is still to wait, or nullopt when the watch is over. In that case `dropped`
// holds what is left to tell, which is 0 if an admitted line has already carried the count.
std::optional<Clock::duration> LogRateLimiter::flushAfterQuiet(const std::string& service,
                                                               Clock::time_point now,
                                                               std::uint64_t& dropped) {
  std::lock_guard lock(mu_);
  dropped = 0;
  auto it = buckets_.find(service);
  if (it == buckets_.end()) return std::nullopt;
  Bucket& b = it->second;
  const auto quietUntil = b.lastLine + o_.droppedQuiet;
  if (now < quietUntil) return quietUntil - now;
  dropped = b.dropped;
  b.dropped = 0;
  b.watched = false;
  return std::nullopt;
}

// Leaves the watch flag alone: a watcher still waiting later finds a count of 0 and ends without a
// message.
std::uint64_t LogRateLimiter::takeDropped(const std::string& service) {
  std::lock_guard lock(mu_);
  auto it = buckets_.find(service);
  if (it == buckets_.end()) return 0;
  return std::exchange(it->second.dropped, 0);
}

json::Value logLineJson(const std::string& service, const process::LogLine& l) {
  json::Value v;
  v["service"] = service;
  v["stream"] = l.stream;
  v["line"] = l.line;
  using namespace std::chrono;
  // The part below a second, padded to three digits: 1042 ms after the epoch gives 42 and so
  // "1970-01-01T00:00:01.042Z".
  const auto ms = duration_cast<milliseconds>(l.time.time_since_epoch()).count() % 1000;
  v["time"] = fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", floor<seconds>(l.time), ms);
  return v;
}

namespace {

constexpr std::string_view kServices[] = {"acestep-api", "ui-backend", "ui-frontend"};

// The raw value of one query parameter; service keys need no decoding.
std::string queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // The '=' must follow the name directly, so "services=x" does not match "service". The length
    // test comes first to keep that index within the pair.
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=')
      return std::string(pair.substr(name.size() + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

}  // namespace

namespace {

json::Value droppedMessage(const std::string& service, std::uint64_t dropped) {
  json::Value msg;
  msg["type"] = "app_log_dropped";
  msg["service"] = service;
  msg["dropped"] = dropped;
  return msg;
}

}  // namespace

process::Options Server::processOptions(process::Options o) {
  if (!o.systemProxy) o.systemProxy = opts_.systemProxy;
  // One limiter shared by both hooks and the watcher threads, so they all work on the same counts.
  auto limiter = std::make_shared<LogRateLimiter>(opts_.appLogRate);
  o.onLog = [this, tasks = tasks_, limiter](const std::string& key, const process::LogLine& l) {
    // The hook holds its own copy of `tasks` and enters before it uses the server; if it is not
    // let in, it returns without touching `this`.
    auto member = tasks->enter();
    if (!member) return;
    std::uint64_t dropped = 0;
    if (!limiter->admit(key, Clock::now(), dropped)) {
      // A burst followed by silence (a traceback, then a hang) must still
      // tell the page that lines are missing, so that it reads them.
      if (limiter->startWatch(key)) watchDropped(key, limiter);
      return;
    }
    json::Value msg = logLineJson(key, l);
    msg["type"] = "app_log";
    if (dropped > 0) msg["dropped"] = dropped;
    ws_->broadcastMessage(msg);
  };
  o.onState = [this, tasks = tasks_, limiter](const std::string& key, const std::string& state) {
    auto member = tasks->enter();
    if (!member) return;
    // The service's output is read to its end before its end is announced:
    // what was held back is told first.
    if (state == "failed") {
      if (const auto dropped = limiter->takeDropped(key); dropped > 0)
        ws_->broadcastMessage(droppedMessage(key, dropped));
    }
    json::Value msg;
    msg["type"] = "app_status";
    msg["service"] = key;
    msg["state"] = state;
    ws_->broadcastMessage(msg);
  };
  return o;
}

// Enters the tasks on its own account and moves that membership into the thread, which outlives
// the log hook that started it.
void Server::watchDropped(const std::string& key, std::shared_ptr<LogRateLimiter> limiter) {
  auto member = tasks_->enter();
  if (!member) return;
  try {
    std::thread([this, member = std::move(*member), key, limiter = std::move(limiter)] {
      for (;;) {
        std::uint64_t dropped = 0;
        // Asked again after each sleep, because lines that came meanwhile move the end of the
        // quiet period further out.
        const auto wait = limiter->flushAfterQuiet(key, Clock::now(), dropped);
        if (!wait) {
          if (dropped > 0) ws_->broadcastMessage(droppedMessage(key, dropped));
          return;
        }
        // The wait ends early when the server's context does; the thread then leaves without a
        // message.
        if (!sleepFor(ctx_, *wait)) return;
      }
    }).detach();
  } catch (const std::system_error& e) {
    logf("[Server] cannot watch {}'s output: {}", key, e.what());
  }
}

void AppApi::handleAppLogs(const Request& req, Response& res) {
  const std::string service = queryValue(req.rawQuery, "service");
  if (service.empty()) {
    writeError(res, 400, "Missing service");
    return;
  }
  // Checked before the manager is asked, so a key absent from kServices gets a 404 and not an
  // empty list.
  if (std::find(std::begin(kServices), std::end(kServices), service) == std::end(kServices)) {
    writeError(res, 404, fmt::format("Unknown service: {}", service));
    return;
  }
  json::Value lines = json::Value::array();
  for (const auto& l : proc_.GetLogs(service)) {
    json::Value v = logLineJson(service, l);
    // The reply names the service once at the top, so it is taken out of the lines, which share
    // their format with the WebSocket messages.
    v.erase("service");
    lines.push_back(std::move(v));
  }
  json::Value v;
  v["service"] = service;
  v["lines"] = std::move(lines);
  writeJSON(res, v);
}

}  // namespace vl::server
