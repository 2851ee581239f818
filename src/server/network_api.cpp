#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/log.hpp"
#include "server/server.hpp"

namespace vl::server {

void Server::buildNetwork() {
  // The callbacks run on tasks of their own that may outlive the server;
  // each enters the task group first, as the download notifications do.
  Server* srv = this;
  auto tasks = tasks_;

  // The throttler drives the dynamic speed limit. Without "smart_throttle"
  // its counters stay at zero and it never leaves level none.
  network::ThrottlerOptions topts = opts_.throttler;
  if (!topts.counters && cfg_.SmartThrottle) {
    network::TrafficOptions tr = opts_.traffic;
    tr.ownBytes = [dm = dm_.get()] { return dm->BytesTransferred(); };
    auto traffic = std::make_shared<network::OtherTraffic>(std::move(tr));
    topts.counters = [traffic] {
      return std::pair<std::int64_t, std::int64_t>{0, traffic->total()};
    };
  }
  throttler_ = network::NewSmartThrottler(network::DefaultThrottleConfig(), std::move(topts));
  throttler_->SetOnThrottleChange([srv, tasks](network::ThrottleLevel level, std::int64_t limit) {
    auto member = tasks->enter();
    if (!member) return;
    srv->dm_->SetDynamicSpeedLimit(limit);
    logf("[Server] Throttle level: {}, speed limit: {} bytes/s\n", network::String(level), limit);
  });

  network::MonitorOptions mopts = opts_.monitor;
  mopts.testURL = cfg_.ProbeURL;
  netMon_ = network::NewMonitor(std::move(mopts));

  auto pauseAll = [srv, tasks] {
    if (auto member = tasks->enter()) srv->dm_->PauseAll();
  };
  auto resumeAll = [srv, tasks] {
    if (auto member = tasks->enter()) srv->dm_->ResumeAll();
  };
  auto policy = network::PauseOnNetworkSwitch(
      pauseAll, resumeAll, {.autoResumeDelay = opts_.autoResumeDelay, .ctx = ctx_});
  netMon_->SetCallbacks(
      [tasks, policy](network::NetworkState oldState, network::NetworkState newState) {
        auto member = tasks->enter();
        if (!member) return;
        policy(std::move(oldState), std::move(newState));
      },
      [srv, tasks] {
        auto member = tasks->enter();
        if (!member) return;
        srv->dm_->PauseAll();
        logf("[Network] Disconnected, downloads paused");
        srv->broadcastNetworkStatus("disconnected");
      },
      [srv, tasks] {
        auto member = tasks->enter();
        if (!member) return;
        logf("[Network] Reconnected, resuming downloads");
        srv->dm_->ResumeAll();
        srv->broadcastNetworkStatus("reconnected");
      });
}

void Server::handleNetworkStatus(const Request&, Response& res) {
  network::NetworkState s = netMon_->GetState();
  json::Value body = json::Value::object();
  body["connected"] = s.Connected;
  body["ip"] = s.IP;
  body["last_changed"] = json::formatRFC3339(s.LastChanged);
  body["type"] = s.Type;
  writeJSON(res, body);
}

void Server::handleNetworkThrottle(const Request&, Response& res) {
  json::Value body = json::Value::object();
  body["level"] = std::string(network::String(throttler_->GetLevel()));
  body["rate"] = throttler_->GetActivityRate();
  body["smart_throttle"] = cfg_.SmartThrottle;
  body["speed_limit"] = throttler_->GetSpeedLimit();
  writeJSON(res, body);
}

}  // namespace vl::server
