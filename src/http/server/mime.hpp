#pragma once

// Content types: by file extension, and sniffed from a file's first bytes.

#include <string>
#include <string_view>

namespace vl::httpd {

// The type for a file extension such as ".css" (any case); empty when
// unknown.
std::string contentTypeByExtension(std::string_view ext);
// The type that the first bytes of a file suggest (at most 512 are read).
std::string detectContentType(std::string_view head);

}  // namespace vl::httpd
