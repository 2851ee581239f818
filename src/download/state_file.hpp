#pragma once

// Per-resource download state and the file "state.json" that keeps it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/error.hpp"
#include "common/json.hpp"

namespace vl::download {

inline constexpr const char* kStatusDownloading = "downloading";
inline constexpr const char* kStatusPaused = "paused";
inline constexpr const char* kStatusExtracting = "extracting";
inline constexpr const char* kStatusCompleted = "completed";
inline constexpr const char* kStatusFailed = "failed";

struct DownloadState {
  std::string Status;
  double ProgressPercent = 0;
  std::int64_t DownloadedBytes = 0;
  std::int64_t TotalBytes = 0;
  double SpeedBps = 0;
  std::string Error;
  static constexpr auto jsonFields() {
    using json::field;
    return std::tuple{field("status", &DownloadState::Status),
                      field("progress_percent", &DownloadState::ProgressPercent),
                      field("downloaded_bytes", &DownloadState::DownloadedBytes),
                      field("total_bytes", &DownloadState::TotalBytes),
                      field("speed_bps", &DownloadState::SpeedBps),
                      field("error", &DownloadState::Error, true)};
  }
  bool operator==(const DownloadState&) const = default;
};

// Per-resource download state, kept in memory and written whole to the
// state file after every change.
class StateFile {
 public:
  explicit StateFile(std::filesystem::path path);

  void load();
  Result<void> save();
  void updateResource(const std::string& id, const DownloadState& state);
  std::optional<DownloadState> getResource(const std::string& id) const;
  std::map<std::string, DownloadState> copyAll() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  mutable std::shared_mutex mu_;  // guards resources_
  std::mutex saveMu_;             // serialises writes of the file
  std::map<std::string, DownloadState> resources_;
  std::filesystem::path path_;
};

}  // namespace vl::download
