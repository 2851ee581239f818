#pragma once

// Writing a release folder: the new executable, its patch from the previous
// release, a portable zip and the signed version feed the launcher reads.

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/json.hpp"
#include "release/authenticode.hpp"
#include "release/keys.hpp"

namespace vl::release {

struct ReleaseOptions {
  std::string version;
  std::filesystem::path executable;  // the new build (".exe": a Windows build)
  // The previous release's executable; empty: no patch is offered.
  std::filesystem::path previous;
  // Version of `previous`; empty: read from a version.json beside it.
  std::string previousVersion;
  // Where every platform's releases are published; each platform's folder
  // goes to its own URL below it (see platformURL).
  std::string baseURL;
  // "linux-x64", "windows-x64"...; empty: from the executable (".exe":
  // windows-x64, else the ELF machine).
  std::string platform;
  std::filesystem::path notesFile;  // release notes; empty: none
  bool forceUpdate = false;
  // Put beside a Windows build (there is no system bspatch to rely on).
  std::filesystem::path bspatchExe;
  // Signs the Windows executable and bspatch.exe before anything is taken
  // from them; nullopt: they go out as they are.
  std::optional<AuthenticodeSigner> authenticode;
  std::filesystem::path readme;  // into the zip; empty: left out
  std::filesystem::path outDir;  // created; must not hold anything yet
  // Where bsdiff is looked for (PATH-like); nullopt: PATH.
  std::optional<std::string> searchPath;
  // "updated_at"; nullopt: now.
  std::optional<json::Time> updatedAt;
};

struct ReleaseSummary {
  std::filesystem::path feed;
  std::filesystem::path executable;
  std::optional<std::filesystem::path> patch;
  std::filesystem::path zip;
  std::string note;  // why no patch is offered, when there is none
  std::string platform;
  std::string feedURL;  // where version.json goes, for the launchers of that platform
};

Result<ReleaseSummary> makeRelease(const ReleaseOptions& opts, const SigningKey& key);

// Where a platform's folder is published below the base URL: Windows
// releases at the base itself (where Windows launchers already look),
// every other platform in a folder named after it.
std::string platformURL(std::string baseURL, const std::string& platform);

// The platforms a feed may name.
bool knownPlatform(std::string_view platform);

// The file a URL names: its last path segment, without query or fragment.
std::string urlFileName(std::string_view url);

}  // namespace vl::release
