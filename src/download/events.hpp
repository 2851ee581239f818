/*
 * Defines the progress record handed to listeners and the two callback types that carry progress
 * and plain status changes. jsonFields pairs each member with its JSON key, so the record can be
 * encoded without code of its own.
 */
#pragma once

// What the download manager tells its listeners.

#include <cstdint>
#include <functional>
#include <string>

#include "common/json.hpp"

namespace vl::download {

// Numbers start at zero, so a sender fills in only the ones it knows.
struct ProgressEvent {
  std::string ResourceID;
  std::string Status;
  double ProgressPct = 0;
  std::int64_t DownloadedB = 0;
  std::int64_t TotalB = 0;
  double SpeedBps = 0;
  std::int64_t CurrentChunk = 0;
  std::int64_t TotalChunks = 0;
  // Connections open for a file fetched over several; 0 for one stream.
  std::int64_t Connections = 0;
  static constexpr auto jsonFields() {
    using json::field;
    // The keys are what readers of the JSON see and differ from the member names: renaming a
    // member is harmless, while changing a key changes the format.
    return std::tuple{field("resource_id", &ProgressEvent::ResourceID),
                      field("status", &ProgressEvent::Status),
                      field("progress_percent", &ProgressEvent::ProgressPct),
                      field("downloaded_bytes", &ProgressEvent::DownloadedB),
                      field("total_bytes", &ProgressEvent::TotalB),
                      field("speed_bps", &ProgressEvent::SpeedBps),
                      field("current_chunk", &ProgressEvent::CurrentChunk),
                      field("total_chunks", &ProgressEvent::TotalChunks),
                      field("connections", &ProgressEvent::Connections)};
  }
};

using ProgressCallback = std::function<void(const ProgressEvent&)>;
using StatusCallback = std::function<void(const std::string& id, const std::string& status)>;

}  // namespace vl::download
