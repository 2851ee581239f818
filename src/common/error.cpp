/*
 * Turns an errno value into an Error whose message leaves out an empty path, and gives only ENOENT
 * a code.
 */
#include "common/error.hpp"

#include <cerrno>
#include <cstring>

namespace vl {

Error systemError(std::string_view op, std::string_view path, int errnum) {
  std::string msg = path.empty() ? fmt::format("{}: {}", op, std::strerror(errnum))
                                 : fmt::format("{} {}: {}", op, path, std::strerror(errnum));
  return Error(std::move(msg), errnum == ENOENT ? ErrorCode::not_found : ErrorCode::none);
}

}  // namespace vl
