#pragma once

namespace vl {

// The launcher's version: printed by the version command and compared by
// the self-updater with the feed's.
inline constexpr const char* kVersion = "1.0.0";

}  // namespace vl
