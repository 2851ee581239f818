#pragma once

// Resource id lists in log lines: "[a b c]", cut after the first few ids so
// that one request cannot write megabytes of log.

#include <cstddef>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace vl {

inline constexpr std::size_t kLoggedIds = 20;

// "[a b c]", or "[a b ... t +5 more]" beyond `shown` ids.
inline std::string idListText(const std::vector<std::string>& ids, std::size_t shown = kLoggedIds) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size() && i < shown; ++i) {
    if (i > 0) out += ' ';
    out += ids[i];
  }
  if (ids.size() > shown) out += fmt::format(" +{} more", ids.size() - shown);
  out += ']';
  return out;
}

}  // namespace vl
