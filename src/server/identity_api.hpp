#pragma once

// GET /api/launcher: who answers on this port. The update script asks it
// to be sure that an answer comes from the launcher it started (or from
// the version it installed), not from the old one or from a proxy.

#include "http/server/message.hpp"

namespace vl::server {

// {"pid": this process's id, "version": this build's version}.
void handleLauncherIdentity(httpd::Response& res);

}  // namespace vl::server
