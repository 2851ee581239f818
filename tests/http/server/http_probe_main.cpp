// A bare HTTP server in a process of its own, for tests that change what the
// process may hold (descriptor limits). Prints its port, answers "ok" to
// everything and serves until it is killed.

#include <cstdio>

#include "common/log.hpp"
#include "http/server/http_server.hpp"

int main() {
  vl::httpd::HttpServerOptions o;
  o.maxConnections = 1u << 20;  // the descriptor limit is what the tests run into
  vl::httpd::HttpServer srv([](const vl::httpd::Request&, vl::httpd::Response& w) { w.body = "ok"; },
                            o);
  if (auto r = srv.Listen({{"127.0.0.1"}}, 0); !r) {
    vl::logf("listen: {}", r.error());
    return 1;
  }
  vl::outf("{}\n", srv.port());
  std::fflush(stdout);
  if (auto r = srv.Serve(); !r) {
    vl::logf("serve: {}", r.error());
    return 1;
  }
  return 0;
}
