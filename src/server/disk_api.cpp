/*
 * Answers a disk query by asking the platform layer about the application root on each request,
 * with nothing cached, and turns a failed query into a 500 carrying the error's message.
 */
#include "server/disk_api.hpp"

#include <cstdint>
#include <filesystem>

#include <fmt/format.h>

#include "common/json.hpp"
#include "platform/platform.hpp"
#include "sys/text.hpp"

namespace vl::server {

void handleDiskSpace(const std::filesystem::path& appRoot, httpd::Response& res) {
  const auto space = platform::diskSpace(appRoot);
  if (!space) {
    httpd::writeError(res, 500, fmt::format("Disk space unknown: {}", space.error().message()));
    return;
  }
  json::Value v;
  v["path"] = sys::fromPath(appRoot);
  v["free_bytes"] = space->available;
  v["total_bytes"] = space->capacity;
  httpd::writeJSON(res, v);
}

}  // namespace vl::server
