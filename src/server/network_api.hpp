#pragma once

// The network API: what the monitor sees, which proxy requests take, and
// what the throttler does.

#include <memory>

#include "http/server/router.hpp"
#include "network/monitor.hpp"
#include "network/throttler.hpp"
#include "server/options.hpp"

namespace vl::server {

class NetworkApi {
 public:
  NetworkApi(const network::Monitor& monitor, const network::SmartThrottler& throttler,
             bool smartThrottle, std::shared_ptr<platform::SystemProxy> systemProxy);

  void addRoutes(httpd::Router& mux);

 private:
  void handleNetworkStatus(const Request& req, Response& res);
  void handleNetworkThrottle(const Request& req, Response& res);

  const network::Monitor& monitor_;
  const network::SmartThrottler& throttler_;
  bool smartThrottle_;
  std::shared_ptr<platform::SystemProxy> systemProxy_;
};

}  // namespace vl::server
