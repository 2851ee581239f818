#pragma once

// Checks that keep web pages of other sites away from the local API.

#include <string>
#include <string_view>
#include <vector>

namespace vl::httpd {

// DNS-rebinding guard: a "Host" that is an IP literal (v4 as a dotted
// quad, or v6 in brackets), "localhost" or one of `allowedHosts`, with or without a port,
// passes; any other name does not. An absent Host (no browser) passes.
bool hostAllowed(std::string_view host, const std::vector<std::string>& allowedHosts);

// Cross-site guard: no "Origin" passes; otherwise its host and port must
// equal the request's "Host", or the origin must equal one of
// `allowedOrigins`; both compared without regard to case.
bool originAllowed(std::string_view origin, std::string_view host,
                   const std::vector<std::string>& allowedOrigins);

}  // namespace vl::httpd
