#pragma once

// The pipeline of one resource, and the order of several.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "download/manager.hpp"
#include "download/manifest_view.hpp"

namespace vl::download {

// Dependencies first; a cycle is cut where the walk meets a key already on
// its way.
std::vector<std::string> topologicalSort(const Manifest& manifest,
                                         const std::vector<std::string>& ids);

// Dependency wait, mirrors and attempts with verification, installation;
// the state file and the listeners follow every step.
Result<void> downloadResource(DownloadManager& m, const Context& ctx, const std::string& id);

// downloadResource without waiting for the "completed" record's save: the
// record to wait for, or null when the run recorded nothing (the resource
// was already installed). Until that save the run keeps the key's run slot,
// and the completion is announced only after it.
Result<StateFile::CommitPtr> runResource(DownloadManager& m, const Context& ctx,
                                         const std::string& id);

// Streams the file through SHA-256: (matches, lower-case hex digest).
// `known` is the digest of the file's bytes when the transfer already hashed
// them as it wrote them; the file is then not read again.
Result<std::pair<bool, std::string>> verifyFileSHA256(
    const std::filesystem::path& path, const std::string& expected,
    const std::optional<std::string>& known = std::nullopt);

}  // namespace vl::download
