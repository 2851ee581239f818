// GET /api/app/logs?service=<key>, and the "app_log" and "app_status"
// messages of the WebSocket channel.

#include "server/app_logs.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/chrono.h>

#include "server/app_api.hpp"
#include "server/server.hpp"

namespace vl::server {

bool LogRateLimiter::admit(const std::string& service, Clock::time_point now, std::uint64_t& dropped) {
  std::lock_guard lock(mu_);
  auto [it, fresh] = buckets_.try_emplace(service, Bucket{o_.burst, now});
  Bucket& b = it->second;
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

json::Value logLineJson(const std::string& service, const process::LogLine& l) {
  json::Value v;
  v["service"] = service;
  v["stream"] = l.stream;
  v["line"] = l.line;
  using namespace std::chrono;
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
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=')
      return std::string(pair.substr(name.size() + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

}  // namespace

process::Options Server::processOptions(process::Options o) {
  auto limiter = std::make_shared<LogRateLimiter>(opts_.appLogRate);
  o.onLog = [this, tasks = tasks_, limiter](const std::string& key, const process::LogLine& l) {
    auto member = tasks->enter();
    if (!member) return;
    std::uint64_t dropped = 0;
    if (!limiter->admit(key, Clock::now(), dropped)) return;
    json::Value msg = logLineJson(key, l);
    msg["type"] = "app_log";
    if (dropped > 0) msg["dropped"] = dropped;
    ws_->broadcastMessage(msg);
  };
  o.onState = [this, tasks = tasks_](const std::string& key, const std::string& state) {
    auto member = tasks->enter();
    if (!member) return;
    json::Value msg;
    msg["type"] = "app_status";
    msg["service"] = key;
    msg["state"] = state;
    ws_->broadcastMessage(msg);
  };
  return o;
}

void AppApi::handleAppLogs(const Request& req, Response& res) {
  const std::string service = queryValue(req.rawQuery, "service");
  if (service.empty()) {
    writeError(res, 400, "Missing service");
    return;
  }
  if (std::find(std::begin(kServices), std::end(kServices), service) == std::end(kServices)) {
    writeError(res, 404, fmt::format("Unknown service: {}", service));
    return;
  }
  json::Value lines = json::Value::array();
  for (const auto& l : proc_.GetLogs(service)) {
    json::Value v = logLineJson(service, l);
    v.erase("service");
    lines.push_back(std::move(v));
  }
  json::Value v;
  v["service"] = service;
  v["lines"] = std::move(lines);
  writeJSON(res, v);
}

}  // namespace vl::server
