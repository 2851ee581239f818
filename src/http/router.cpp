/*
 * Registration fills a map and a fallback slot without locking, so it must not overlap with
 * dispatch on another thread.
 */
#include "http/router.hpp"

namespace vl::httpd {

void Router::handle(std::string path, Handler handler, bool postOnly) {
  routes_[std::move(path)] = Route{std::move(handler), postOnly};
}

void Router::setFallback(Handler handler) { fallback_ = std::move(handler); }

void Router::dispatch(const Request& req, Response& res) const {
  if (auto it = routes_.find(req.path); it != routes_.end()) {
    // A known path with another method ends in 405 here and never reaches the fallback.
    if (it->second.postOnly && req.method != "POST") {
      writeError(res, 405, "Method not allowed");
      return;
    }
    it->second.handler(req, res);
    return;
  }
  if (fallback_) {
    fallback_(req, res);
    return;
  }
  writeError(res, 404, "404 page not found");
}

}  // namespace vl::httpd
