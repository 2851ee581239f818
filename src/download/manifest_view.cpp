/*
 * Reads the file whole, then decodes it into a local Manifest, so a failed decode hands out
 * nothing half-filled.
 */
#include "download/manifest_view.hpp"

#include "common/files.hpp"

namespace vl::download {

Result<Manifest> loadManifest(const std::filesystem::path& path) {
  auto text = readWholeFile(path);
  if (!text) return fail(text.error());
  Manifest m;
  if (auto r = json::decode(*text, m); !r) return fail(r.error());
  return m;
}

}  // namespace vl::download
