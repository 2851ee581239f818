// The DNS-rebinding guard on its own; the server tests cover both guards
// over real requests.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/server/guards.hpp"

namespace vl::httpd {
namespace {

TEST(Guards, HostForms) {
  const std::vector<std::string> allowed{"launcher.lan"};
  struct Case {
    const char* host;
    bool ok;
  } cases[] = {
      {"10.0.0.1:80", true},    {"::1", true},
      {"launcher.lan", true},   {"LAUNCHER.LAN:9", true}, {"localhost.", true},
      {"2130706433", false},    {"0x7f.1", false},       {"localhost:abc", false},
      {"[::1", false},          {"[127.0.0.1]", false},  {":9900", false},
      // Forms only some systems' address parsers take.
      {"127.1", false},         {"127.0.0.01", false},   {"256.0.0.1", false},
      {"1.2.3.4.5", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(hostAllowed(tc.host, allowed), tc.ok) << tc.host;
}

}  // namespace
}  // namespace vl::httpd
