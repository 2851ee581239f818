/*
 * Carries text between the program and a POSIX system without conversion: path bytes, arguments
 * and environment values pass through as they are.
 */
#include "sys/text.hpp"

#include <cstdlib>

namespace vl::sys {

std::filesystem::path toPath(std::string_view utf8) { return std::filesystem::path(utf8); }

std::string fromPath(const std::filesystem::path& path) { return path.native(); }

std::filesystem::path osPath(const std::filesystem::path& path) { return path; }

std::vector<std::string> commandArguments(int argc, char** argv) {
  // With argc 0, argv + 1 would lie past argv + argc.
  if (argc <= 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

std::optional<std::string> environmentVariable(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace vl::sys
