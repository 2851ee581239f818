#pragma once

namespace vl {

// The launcher's version: printed by the version command and compared by
// the self-updater with the feed's. Set by the build (VL_VERSION) in a
// generated source of its own, so another version recompiles only that.
extern const char* const kVersion;

// The update public key this build trusts unless config/settings.json names
// another (VL_UPDATE_PUBLIC_KEY; empty: none). A release built with a new
// key and signed with the old one moves its launchers to the new key.
extern const char* const kUpdatePublicKey;

}  // namespace vl
