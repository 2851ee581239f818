#pragma once

// The download manager's own view of the manifest: only what installing
// needs. The server answers /api/manifest from the full view in
// manifest/manifest.hpp; the two are read separately on purpose.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace vl::download {

struct URLSource {
  std::string URL;
  std::string Source;
  std::string Region;
  static constexpr auto jsonFields() {
    using json::field;
    return std::tuple{field("url", &URLSource::URL), field("source", &URLSource::Source),
                      field("region", &URLSource::Region)};
  }
};

struct Resource {
  std::string ID;
  std::optional<std::map<std::string, std::string>> Name;
  std::optional<std::map<std::string, std::string>> Description;
  std::string Category;
  std::string Priority;
  std::string Version;
  std::int64_t Size = 0;
  std::optional<std::vector<URLSource>> URLs;
  std::string SHA256;
  std::string TargetPath;
  bool Extract = false;
  std::string ExtractFormat;
  std::optional<std::vector<std::string>> DependsOn;
  std::optional<std::vector<std::string>> Tags;
  std::optional<std::vector<std::string>> Platform;
  std::string PostInstall;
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
        field("target_path", &Resource::TargetPath),
        field("extract", &Resource::Extract),
        field("extract_format", &Resource::ExtractFormat),
        field("depends_on", &Resource::DependsOn),
        field("tags", &Resource::Tags),
        field("platform", &Resource::Platform),
        field("post_install", &Resource::PostInstall),
    };
  }
};

struct Manifest {
  std::string Version;
  std::string Timestamp;
  std::string AppVersion;
  std::optional<std::map<std::string, Resource>> Resources;
  static constexpr auto jsonFields() {
    using json::field;
    return std::tuple{field("version", &Manifest::Version),
                      field("timestamp", &Manifest::Timestamp),
                      field("app_version", &Manifest::AppVersion),
                      field("resources", &Manifest::Resources)};
  }
};

// Reads the download view; a read or decode error is returned unchanged.
Result<Manifest> loadManifest(const std::filesystem::path& path);

// Reads the download view; a read or decode error is returned unchanged.
Result<Manifest> loadManifest(const std::filesystem::path& path);

}  // namespace vl::download
