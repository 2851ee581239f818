/*
 * Resolves a program name much as a shell does: a name with a slash is checked as it stands, any
 * other is tried in the listed directories in order, and the first executable regular file wins.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/lookpath.hpp"

namespace vl::platform {

std::optional<std::filesystem::path> findProgram(std::string_view name,
                                                 const std::optional<std::string>& searchPath) {
  if (name.empty()) return std::nullopt;
  auto usable = [](const std::filesystem::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string_view::npos) {
    std::filesystem::path p(name);
    if (usable(p)) return p;
    return std::nullopt;
  }
  std::string list;
  // A given searchPath replaces PATH even when it is empty; an empty list still makes one round,
  // in the current directory.
  if (searchPath) {
    list = *searchPath;
  } else if (const char* env = std::getenv("PATH")) {
    list = env;
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t end = list.find(':', start);
    // With "/bin::/opt", start takes the values 0, 5 and 6, which gives "/bin", "" and "/opt".
    std::string dir = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty entry means the current directory, as the shell has it.
    std::filesystem::path candidate = (dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir)) / name;
    if (usable(candidate)) return std::filesystem::absolute(candidate);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace vl::platform
