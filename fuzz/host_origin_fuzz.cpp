// The Host and Origin guards. Input: host, then origin, then allowed
// names, one per line. Allowing more names never refuses what fewer names
// allowed, and an origin naming the request's own host always passes.

#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "http/server/guards.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vl;
  std::vector<std::string> lines;
  std::string_view in = fuzz::text(data, size);
  for (;;) {
    auto nl = in.find('\n');
    lines.emplace_back(in.substr(0, nl));
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }
  const std::string host = lines[0];
  const std::string origin = lines.size() > 1 ? lines[1] : "";
  const std::vector<std::string> allowed(lines.size() > 2 ? lines.begin() + 2 : lines.end(),
                                         lines.end());

  const bool hostBare = httpd::hostAllowed(host, {});
  const bool hostListed = httpd::hostAllowed(host, allowed);
  VL_FUZZ_CHECK(!hostBare || hostListed, host);
  if (host.empty()) VL_FUZZ_CHECK(hostBare, "an absent Host must pass");

  const bool originBare = httpd::originAllowed(origin, host, {});
  const bool originListed = httpd::originAllowed(origin, host, allowed);
  VL_FUZZ_CHECK(!originBare || originListed, origin);
  if (!origin.empty()) VL_FUZZ_CHECK(httpd::originAllowed(origin, host, {origin}), origin);
  if (origin.empty()) VL_FUZZ_CHECK(originBare, "an absent Origin must pass");
  if (!host.empty() && host.find('/') == std::string::npos)
    VL_FUZZ_CHECK(httpd::originAllowed("http://" + host, host, {}), host);
  return 0;
}
