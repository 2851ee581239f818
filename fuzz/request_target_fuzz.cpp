// A request target as a client sends it: split into path and query,
// percent-decoded, cleaned and looked up below the static root. Nothing
// outside the root is ever served, and the path helpers keep their shape.

#include <string>

#include "fuzz_support.hpp"
#include "http/server/target.hpp"
#include "www_fixture.hpp"

namespace {

using namespace vl;

bool isClean(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  if (p == "/") return true;
  if (p.back() == '/') return false;
  std::size_t i = 1;
  while (i <= p.size()) {
    auto j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    auto seg = p.substr(i, j - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& site = fuzz::www();
  httpd::Request req;
  req.method = "GET";
  req.target = std::string(fuzz::text(data, size));
  if (!httpd::parseTarget(req)) return 0;

  auto again = httpd::unescapePath(httpd::escapePath(req.path));
  VL_FUZZ_CHECK(again && *again == req.path, req.path);
  const std::string cleaned = httpd::cleanPath(req.path);
  VL_FUZZ_CHECK(isClean(cleaned), cleaned);
  VL_FUZZ_CHECK(httpd::cleanPath(cleaned) == cleaned, cleaned);

  httpd::Response res;
  site.server.serve(req, res);
  const std::string body = fuzz::bodyOf(res);
  VL_FUZZ_CHECK(body.find(fuzz::kSecret) == std::string::npos, req.target);
  VL_FUZZ_CHECK(res.status == 200 || res.status == 301 || res.status == 400 ||
                    res.status == 403 || res.status == 404 || res.status == 500,
                std::to_string(res.status));
  if (res.status == 301) {
    // Redirects stay on this site: a relative location, never "//host",
    // "/\\host" or "scheme:...". The query after "?" may hold anything.
    auto loc = res.headers.get("Location");
    const std::string_view ref = std::string_view(loc).substr(0, loc.find_first_of("?#"));
    VL_FUZZ_CHECK(!ref.starts_with("//") && !ref.starts_with("/\\") &&
                      ref.substr(0, ref.find('/')).find(':') == std::string_view::npos,
                  loc);
  }
  return 0;
}
