/*
 * Describes a JSON document as nested plain structs: a Manifest maps string keys to Resource
 * entries, which in turn hold display texts, mirrors and an optional patch. Every struct has a
 * static jsonFields that pairs each JSON key with a pointer to the member that holds it. Load
 * hands an empty Manifest to json::decode, which relies on these tables to fill it. The structs
 * hold values only, so a copy shares nothing with its source.
 */
#pragma once

// The full view of the resource manifest: every key of the file, kept so
// that it can be served back. Download decisions use the download
// manager's own view of the same file.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace vl::manifest {

// Display text in the languages the UI knows; other languages are dropped.
struct LocalizedName {
  std::string EN;
  std::string ZH;
  std::string JA;
  // A new member needs an entry here as well; the tuple is what ties a member to its JSON key.
  static constexpr auto jsonFields() {
    using json::field;
    return std::tuple{field("en", &LocalizedName::EN), field("zh", &LocalizedName::ZH),
                      field("ja", &LocalizedName::JA)};
  }
};

// One mirror. Headers are carried and served, never sent.
struct DownloadURL {
  std::string URL;
  std::string Source;
  std::string Region;
  // The optional keeps "no headers" apart from an empty map. A map holds one value per name and is
  // walked in name order.
  std::optional<std::map<std::string, std::string>> Headers;
  static constexpr auto jsonFields() {
    using json::field;
    return std::tuple{field("url", &DownloadURL::URL), field("source", &DownloadURL::Source),
                      field("region", &DownloadURL::Region),
                      field("headers", &DownloadURL::Headers)};
  }
};

struct PatchInfo {
  std::string BaseVersion;
  std::string PatchURL;
  std::string PatchSHA256;
  // Starts at 0, since a plain integer left unset would hold an indeterminate value.
  std::int64_t PatchSize = 0;
  std::string Algorithm;
  static constexpr auto jsonFields() {
    using json::field;
    return std::tuple{field("base_version", &PatchInfo::BaseVersion),
                      field("patch_url", &PatchInfo::PatchURL),
                      field("patch_sha256", &PatchInfo::PatchSHA256),
                      field("patch_size", &PatchInfo::PatchSize),
                      field("algorithm", &PatchInfo::Algorithm)};
  }
};

struct Resource {
  std::string ID;
  LocalizedName Name;
  LocalizedName Description;
  std::string Category;
  std::string Priority;
  std::string Version;
  std::int64_t Size = 0;
  // Here and in the other optional lists, test for a value before use: no list and an empty list
  // are different states.
  std::optional<std::vector<DownloadURL>> URLs;
  std::string SHA256;
  std::optional<std::vector<std::string>> ChunkSHA256;
  std::int64_t ChunkSize = 0;
  std::string TargetPath;
  bool Extract = false;
  std::string ExtractFormat;
  std::optional<std::vector<std::string>> DependsOn;
  std::optional<std::vector<std::string>> Tags;
  std::optional<std::vector<std::string>> Platform;
  bool GPURequired = false;
  std::int64_t MinVRAMGB = 0;
  std::string PostInstall;
  // Without a value there is no patch at all, so readers need not look for an empty PatchURL.
  std::optional<PatchInfo> Patch;
  static constexpr auto jsonFields() {
    using json::field;
    return std::tuple{
        field("id", &Resource::ID),
        field("name", &Resource::Name),
        field("description", &Resource::Description),
        field("category", &Resource::Category),
        field("priority", &Resource::Priority),
        field("version", &Resource::Version),
        field("size", &Resource::Size),
        field("urls", &Resource::URLs),
        field("sha256", &Resource::SHA256),
        field("chunk_sha256", &Resource::ChunkSHA256),
        field("chunk_size", &Resource::ChunkSize),
        field("target_path", &Resource::TargetPath),
        field("extract", &Resource::Extract),
        field("extract_format", &Resource::ExtractFormat),
        field("depends_on", &Resource::DependsOn),
        field("tags", &Resource::Tags),
        field("platform", &Resource::Platform),
        field("gpu_required", &Resource::GPURequired),
        field("min_vram_gb", &Resource::MinVRAMGB),
        field("post_install", &Resource::PostInstall),
        field("patch", &Resource::Patch),
    };
  }
};

struct Manifest {
  std::string Version;
  std::string Timestamp;
  std::string AppVersion;
  // Walked in key order, not in the order of the file. The key is a separate string from
  // Resource::ID, so code that needs the two to agree has to compare them itself.
  std::optional<std::map<std::string, Resource>> Resources;
  static constexpr auto jsonFields() {
    using json::field;
    return std::tuple{field("version", &Manifest::Version),
                      field("timestamp", &Manifest::Timestamp),
                      field("app_version", &Manifest::AppVersion),
                      field("resources", &Manifest::Resources)};
  }
};

// Reads and decodes the whole file. A read or decode error is returned
// unchanged; no partly decoded manifest is returned.
Result<Manifest> Load(const std::filesystem::path& path);

}  // namespace vl::manifest
