#pragma once

// Rebuilding the new executable from the running one with bspatch.

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace vl::updater {

struct PatchPrograms {
  std::string bsdiffPath;  // empty when bsdiff was not found
  std::string bspatchPath;
};

// Looks bsdiff and bspatch up on the search path (PATH when nullopt).
// Fails with "bspatch not found in PATH" when bspatch is missing.
Result<PatchPrograms> CheckBsdiffAvailable(const std::optional<std::string>& searchPath = std::nullopt);

class DeltaUpdater {
 public:
  explicit DeltaUpdater(PatchPrograms p)
      : bsdiffPath(std::move(p.bsdiffPath)), bspatchPath(std::move(p.bspatchPath)) {}

  // Writes `newFile` from `oldFile` and `patchFile`.
  Result<void> ApplyPatch(const std::filesystem::path& oldFile, const std::filesystem::path& newFile,
                          const std::filesystem::path& patchFile) const;

  std::string bsdiffPath;
  std::string bspatchPath;
};

// A DeltaUpdater only when bspatch was found.
std::optional<DeltaUpdater> NewDeltaUpdater(const std::optional<std::string>& searchPath = std::nullopt);

}  // namespace vl::updater
