#pragma once

// Fetching into a file, shared by the full download and the patch download.

#include <filesystem>
#include <string>

#include "common/error.hpp"
#include "common/files.hpp"
#include "http/client/http_client.hpp"

namespace vl::updater {

inline httpc::Request getRequest(const std::string& url) {
  httpc::Request r;
  r.url = url;
  return r;
}

// Copies the rest of the body into `out` and closes it; a failed read,
// write or close is the error.
Result<void> saveBody(httpc::Response& body, FilePtr out, const std::filesystem::path& path);

}  // namespace vl::updater
