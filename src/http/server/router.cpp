/*
 * Sends a request to the handler registered for its exact path, or else to the fallback, answers
 * 405 or 404 itself when neither may run, and looks up the body limit that applies to a path.
 */
#include "http/server/router.hpp"

namespace vl::httpd {

void Router::handle(std::string path, Handler handler, RouteOptions opts) {
  routes_[std::move(path)] = Route{std::move(handler), opts};
}

void Router::setFallback(Handler handler) { fallback_ = std::move(handler); }

std::uint64_t Router::bodyLimit(std::string_view path) const {
  // A route whose own limit is 0 falls through to the default, just as an unknown path does.
  if (auto it = routes_.find(path); it != routes_.end() && it->second.opts.maxBodyBytes > 0)
    return it->second.opts.maxBodyBytes;
  return bodyLimit_;
}

void Router::dispatch(const Request& req, Response& res) const {
  if (auto it = routes_.find(req.path); it != routes_.end()) {
    if (it->second.opts.postOnly && req.method != "POST") {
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
