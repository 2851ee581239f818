#pragma once

namespace vl {

// The launcher's version: printed by the version command and compared by
// the self-updater with the feed's. Set by the build (VL_VERSION) in a
// generated source of its own, so another version recompiles only that.
extern const char* const kVersion;

}  // namespace vl
