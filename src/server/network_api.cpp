/*
 * Answers two read-only queries with the current readings of the monitor, the proxy settings and
 * the throttler; no reading is kept between requests.
 */
#include <string>

#include "server/network_api.hpp"

#include "http/client/http_client.hpp"

namespace vl::server {

// The monitor and throttler are held by reference and must outlive this object; the proxy settings
// are shared.
NetworkApi::NetworkApi(const network::Monitor& monitor, const network::SmartThrottler& throttler,
                       bool smartThrottle, std::shared_ptr<platform::SystemProxy> systemProxy)
    : monitor_(monitor), throttler_(throttler), smartThrottle_(smartThrottle),
      systemProxy_(std::move(systemProxy)) {}

void NetworkApi::addRoutes(httpd::Router& mux) {
  mux.handle("/api/network/status", bindHandler(this, &NetworkApi::handleNetworkStatus));
  mux.handle("/api/network/throttle", bindHandler(this, &NetworkApi::handleNetworkThrottle));
}

void NetworkApi::handleNetworkStatus(const Request&, Response& res) {
  // One copy of the state fills four fields, so they belong together; the proxy is looked up
  // separately.
  network::NetworkState s = monitor_.GetState();
  json::Value body = json::Value::object();
  body["connected"] = s.Connected;
  body["ip"] = s.IP;
  body["last_changed"] = json::formatRFC3339(s.LastChanged);
  body["proxy"] = httpc::proxyInUse(systemProxy_.get());
  body["type"] = s.Type;
  writeJSON(res, body);
}

void NetworkApi::handleNetworkThrottle(const Request&, Response& res) {
  json::Value body = json::Value::object();
  body["level"] = std::string(network::String(throttler_.GetLevel()));
  body["rate"] = throttler_.GetActivityRate();
  // The setting given at construction, not whether throttling is active now.
  body["smart_throttle"] = smartThrottle_;
  body["speed_limit"] = throttler_.GetSpeedLimit();
  writeJSON(res, body);
}

}  // namespace vl::server
