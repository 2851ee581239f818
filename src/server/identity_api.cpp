/*
 * Answers from the process id and kVersion alone, so it needs no server object and no lock.
 */
#include "server/identity_api.hpp"

#include "common/json.hpp"
#include "common/version.hpp"
#include "platform/detach.hpp"

namespace vl::server {

void handleLauncherIdentity(httpd::Response& res) {
  json::Value v;
  v["pid"] = platform::currentProcessId();
  v["version"] = kVersion;
  writeJSON(res, v);
}

}  // namespace vl::server
