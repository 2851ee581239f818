#pragma once

// Fetching into a file, shared by the full download and the patch download.
// A build may take long on a slow link: instead of a limit for the whole
// exchange, a stall guard ends it when no data has come for a while.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "common/files.hpp"
#include "download/stall_guard.hpp"
#include "http/client/http_client.hpp"

namespace vl::updater {

inline httpc::Request getRequest(const std::string& url) {
  httpc::Request r;
  r.url = url;
  return r;
}

// GET `url` under the guard's context, the guard armed until the headers
// are in. The response must not outlive the guard.
Result<std::unique_ptr<httpc::Response>> fetch(const httpc::Client& client, download::StallGuard& guard,
                                               const std::string& url);

// Copies the rest of the body into `out` and closes it, hashing as it
// goes; returns the SHA-256 of what was written. Each read is guarded.
// A body longer than `maxBytes` stops there ("larger than the declared N
// bytes"). A failed read, write or close is the error ("transfer stalled:
// no data for 30s" when the guard ended it); on any failure the file is
// deleted.
Result<std::string> saveBody(httpc::Response& body, FilePtr out, const std::filesystem::path& path,
                             std::int64_t maxBytes, download::StallGuard& guard);

}  // namespace vl::updater
