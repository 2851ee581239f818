#pragma once

// GET /api/disk: the free space of the disk that holds the application
// root, so the page can weigh an install against it before it starts.

#include <filesystem>

#include "http/server/message.hpp"

namespace vl::server {

// {"path": root, "free_bytes": n, "total_bytes": n}; free is what this
// process may use (without the reserve kept for the superuser).
void handleDiskSpace(const std::filesystem::path& appRoot, httpd::Response& res);

}  // namespace vl::server
