#include "server/disk_api.hpp"

#include <cstdint>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/json.hpp"
#include "sys/text.hpp"

namespace vl::server {

void handleDiskSpace(const std::filesystem::path& appRoot, httpd::Response& res) {
  std::error_code ec;
  const auto space = std::filesystem::space(appRoot, ec);
  if (ec) {
    httpd::writeError(res, 500, fmt::format("Disk space unknown: {}", ec.message()));
    return;
  }
  json::Value v;
  v["path"] = sys::fromPath(appRoot);
  v["free_bytes"] = static_cast<std::uint64_t>(space.available);
  v["total_bytes"] = static_cast<std::uint64_t>(space.capacity);
  httpd::writeJSON(res, v);
}

}  // namespace vl::server
