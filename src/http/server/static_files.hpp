#pragma once

// Static files of one directory: index pages, listings, content types,
// conditional and range requests. No request path reaches outside the root.

#include <filesystem>
#include <string>
#include <string_view>

#include "http/server/message.hpp"

namespace vl::httpd {

class FileServer {
 public:
  explicit FileServer(std::filesystem::path root) : root_(std::move(root)) {}

  void serve(const Request& req, Response& res) const;

 private:
  std::filesystem::path root_;
};

// Lexically cleans a slash-separated path: no ".", "..", doubled or
// trailing slashes; ".." at the root stays at the root. Rooted in, rooted out.
std::string cleanPath(std::string_view p);

}  // namespace vl::httpd
