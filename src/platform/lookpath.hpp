#pragma once

// Finding programs on the executable search path.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vl::platform {

// The full path of the executable program `name` in the directories of
// `searchPath` (a PATH-like list; the PATH variable when nullopt), or
// nullopt when none has it.
std::optional<std::filesystem::path> findProgram(
    std::string_view name, const std::optional<std::string>& searchPath = std::nullopt);

}  // namespace vl::platform
