/*
 * Reads a manifest file into memory and decodes its JSON, handing back a Manifest or the first
 * error.
 */
#include "manifest/manifest.hpp"

#include "common/files.hpp"

namespace vl::manifest {

Result<Manifest> Load(const std::filesystem::path& path) {
  auto text = readWholeFile(path);
  if (!text) return std::unexpected(text.error());
  Manifest m;
  if (auto r = json::decode(*text, m); !r) return std::unexpected(r.error());
  return m;
}

}  // namespace vl::manifest
