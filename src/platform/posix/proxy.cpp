#include "platform/proxy.hpp"

namespace vl::platform {

// Linux has no system-wide proxy setting besides the variables.
ProxySettings readProxySettings() { return {}; }

std::string detectProxyScript() { return {}; }

Result<std::string> autoProxyFor(const ProxySettings&, std::string_view, Clock::duration) {
  return std::string();
}

}  // namespace vl::platform
