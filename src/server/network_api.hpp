#pragma once

// The network API: what the monitor sees and what the throttler does.

#include "http/server/router.hpp"
#include "network/monitor.hpp"
#include "network/throttler.hpp"
#include "server/options.hpp"

namespace vl::server {

class NetworkApi {
 public:
  NetworkApi(const network::Monitor& monitor, const network::SmartThrottler& throttler,
             bool smartThrottle);

  void addRoutes(httpd::Router& mux);

 private:
  void handleNetworkStatus(const Request& req, Response& res);
  void handleNetworkThrottle(const Request& req, Response& res);

  const network::Monitor& monitor_;
  const network::SmartThrottler& throttler_;
  bool smartThrottle_;
};

}  // namespace vl::server
