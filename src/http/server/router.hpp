#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "http/server/message.hpp"

namespace vl::httpd {

struct RouteOptions {
  bool postOnly = false;
  // Largest request body the route takes; 0 means the router's default
  // (setBodyLimit). Larger ones are answered 413 before they are read.
  std::uint64_t maxBodyBytes = 0;
};

// Maps exact request paths to handlers; every other path goes to the
// fallback (the static files). Queries play no part in routing.
class Router {
 public:
  struct Route {
    Handler handler;
    RouteOptions opts;
  };

  // Registers (or replaces) the handler of an exact path.
  void handle(std::string path, Handler handler, RouteOptions opts);
  void handle(std::string path, Handler handler, bool postOnly = false) {
    handle(std::move(path), std::move(handler), RouteOptions{.postOnly = postOnly});
  }
  void setFallback(Handler handler);
  // The body limit of every route that sets none, and of the fallback.
  void setBodyLimit(std::uint64_t bytes) { bodyLimit_ = bytes; }

  // For HttpServerOptions::bodyLimit.
  std::uint64_t bodyLimit(std::string_view path) const;

  void dispatch(const Request& req, Response& res) const;

 private:
  std::map<std::string, Route, std::less<>> routes_;
  Handler fallback_;
  std::uint64_t bodyLimit_ = 1u << 20;
};

}  // namespace vl::httpd
