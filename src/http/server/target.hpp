#pragma once

// The request target: split into path and query, percent-decoded; shared
// by the sessions that parse it and the static files that build links.

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "http/server/message.hpp"

namespace vl::httpd {

// Fills path, rawPath and rawQuery from the target (origin or absolute
// form); false for a target that names no path or has a bad escape.
bool parseTarget(Request& req);
// Percent-decodes a URL path once ("+" stays "+"); fails on a bad escape.
Result<std::string> unescapePath(std::string_view s);
// Escapes a path the way URLs carry it (keeps "/" and the sub-delimiters
// that paths allow).
std::string escapePath(std::string_view s);

}  // namespace vl::httpd
