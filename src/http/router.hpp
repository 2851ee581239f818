#pragma once

#include <map>
#include <string>

#include "http/message.hpp"

namespace vl::httpd {

// Maps exact request paths to handlers; every other path goes to the
// fallback (the static files). Queries play no part in routing.
class Router {
 public:
  struct Route {
    Handler handler;
    bool postOnly = false;
  };

  // Registers (or replaces) the handler of an exact path.
  void handle(std::string path, Handler handler, bool postOnly = false);
  void setFallback(Handler handler);

  void dispatch(const Request& req, Response& res) const;

 private:
  std::map<std::string, Route, std::less<>> routes_;
  Handler fallback_;
};

}  // namespace vl::httpd
