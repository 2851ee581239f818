#pragma once

// What a transfer sends a remote host besides its range, and how it reads
// a refusal: the hub's token, the hub's refusal text, and the wait that a
// busy host asks for.

#include <optional>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "download/manager.hpp"
#include "http/client/http_client.hpp"

namespace vl::download {

// Whether two absolute URLs share scheme, host and port (a port left out
// being the scheme's own). Case does not count; user info is skipped.
bool sameOrigin(std::string_view a, std::string_view b);

// Whether the hub's token may go to this endpoint: over HTTPS, or over
// plain HTTP to this machine's loopback only; anywhere else the network
// (and any proxy) would read it.
bool tokenMayGoTo(std::string_view endpoint);

// "scheme://host:port" of an absolute URL, without user info or path.
std::string originText(std::string_view url);

// The token a request to `url` carries: the hub's, when `url` is on the
// Hugging Face hub's origin and the token may go there; otherwise none
// (empty).
std::string bearerFor(std::string_view url, const Options& opts);

// The error of an answer a transfer cannot use: "HTTP %d", and for a 401
// or 403 that the hub itself gave, a text that says why and what helps.
Error statusError(const httpc::Response& resp, const Options& opts);

// The pause a 429 or 503 answer asks for with "Retry-After", at most
// `opts.retryAfterCap`; nothing for any other answer.
std::optional<Clock::duration> askedPause(const httpc::Response& resp, const Options& opts);

}  // namespace vl::download
