/*
 * Picks one listener from the list portHolders gives and words the message for a taken port.
 */
#include "platform/ports.hpp"

#include <fmt/core.h>

namespace vl::platform {

std::optional<PortHolder> portHolder(int port) {
  const auto all = portHolders(port);
  if (all.empty()) return std::nullopt;
  // An entry with a known process wins over earlier ones with pid 0.
  for (const auto& h : all)
    if (h.pid > 0) return h;
  return all.front();
}

std::string portInUseMessage(int port, const PortHolder& holder) {
  if (holder.program.empty()) return fmt::format("port {} is already in use", port);
  return fmt::format("port {} is already in use by {} (PID {})", port, holder.program, holder.pid);
}

}  // namespace vl::platform
