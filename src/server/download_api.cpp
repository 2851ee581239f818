#include "server/server.hpp"

namespace vl::server {

// The manifest as loaded at start; later edits of the file are not seen.
void Server::handleManifest(const Request&, Response& res) { writeJSON(res, manifest_); }

}  // namespace vl::server
