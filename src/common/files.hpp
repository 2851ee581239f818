#pragma once

#include <filesystem>
#include <string>

#include "common/error.hpp"

namespace vl {

// The whole content of a file; errors read like "open <path>: <reason>".
Result<std::string> readWholeFile(const std::filesystem::path& path);

}  // namespace vl
