#include "platform/ports.hpp"

#include <fmt/core.h>

namespace vl::platform {

std::string portInUseMessage(int port, const PortHolder& holder) {
  if (holder.program.empty()) return fmt::format("port {} is already in use", port);
  return fmt::format("port {} is already in use by {} (PID {})", port, holder.program, holder.pid);
}

}  // namespace vl::platform
