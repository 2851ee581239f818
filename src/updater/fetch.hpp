#pragma once

// Fetching into a file, shared by the full download and the patch download.

#include <cstdint>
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

// Copies the rest of the body into `out` and closes it, hashing as it
// goes; returns the SHA-256 of what was written. A body longer than
// `maxBytes` stops there ("larger than the declared N bytes"). A failed
// read, write or close is the error; on any failure the file is deleted.
Result<std::string> saveBody(httpc::Response& body, FilePtr out, const std::filesystem::path& path,
                             std::int64_t maxBytes);

}  // namespace vl::updater
