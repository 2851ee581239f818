#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace vl::config {

// Built-in defaults of the remote endpoints.
inline constexpr const char* kDefaultProbeURL =
    "http://dl.velloran.app/resources/v1.5.0/manifest.json";
// Each platform reads its own feed; Windows keeps the folder that servers
// already publish its releases in.
#if defined(_WIN32)
inline constexpr const char* kDefaultUpdateFeedURL =
    "https://update.velloran.app/resources/v1.5.0/launcher/version.json";
#elif defined(__aarch64__)
inline constexpr const char* kDefaultUpdateFeedURL =
    "https://update.velloran.app/resources/v1.5.0/launcher/linux-arm64/version.json";
#else
inline constexpr const char* kDefaultUpdateFeedURL =
    "https://update.velloran.app/resources/v1.5.0/launcher/linux-x64/version.json";
#endif
inline constexpr const char* kDefaultHuggingFaceEndpoint = "https://huggingface.co";
inline constexpr const char* kDefaultModelScopeEndpoint = "https://modelscope.cn";

// The launcher's settings: defaults, then config/settings.json, then the
// environment. Read-only once loaded.
struct Config {
  std::filesystem::path AppRoot;
  std::int64_t Port = 9900;
  std::filesystem::path ManifestPath;
  std::filesystem::path StatePath;
  std::int64_t SpeedLimit = 0;
  std::string ACESTEPPath;
  std::vector<std::string> AllowedOrigins{"http://localhost:3000", "http://localhost:3001"};

  // Remote endpoints, overridable so that a mirror or a test can point
  // them elsewhere. HF_ENDPOINT, when set, wins for the Hugging Face hub.
  std::string ProbeURL = kDefaultProbeURL;
  std::string UpdateFeedURL = kDefaultUpdateFeedURL;
  std::string HuggingFaceEndpoint = kDefaultHuggingFaceEndpoint;
  std::string ModelScopeEndpoint = kDefaultModelScopeEndpoint;
  // HF_TOKEN: sent as a bearer token to the Hugging Face hub's origin only.
  // From the environment alone, and never encoded, logged or served.
  std::string HuggingFaceToken;

  // Ed25519 public key (base64 of its 32 bytes) that every update must be
  // signed with; empty: updates are checked by their SHA-256 only. Load
  // starts from the build's key (VL_UPDATE_PUBLIC_KEY).
  std::string UpdatePublicKey;

  // Local control surface: empty = loopback only (127.0.0.1 and ::1).
  std::string ListenAddress;
  // Host names besides localhost that requests may carry in "Host".
  std::vector<std::string> AllowedHosts;

  // Let the machine's other traffic lower the download speed limit.
  bool SmartThrottle = false;

  // Files of at least this many bytes come over ConnectionsPerFile
  // connections at once (1: one stream; above 16: 16).
  std::int64_t SegmentedMinSize = 64LL << 20;
  std::int64_t ConnectionsPerFile = 8;

  static constexpr auto jsonFields() {
    using json::field;
    return std::tuple{
        field("app_root", &Config::AppRoot),
        field("port", &Config::Port),
        field("manifest_path", &Config::ManifestPath),
        field("state_path", &Config::StatePath),
        field("speed_limit", &Config::SpeedLimit),
        field("acestep_path", &Config::ACESTEPPath),
        field("allowed_origins", &Config::AllowedOrigins),
        field("probe_url", &Config::ProbeURL),
        field("update_feed_url", &Config::UpdateFeedURL),
        field("huggingface_endpoint", &Config::HuggingFaceEndpoint),
        field("modelscope_endpoint", &Config::ModelScopeEndpoint),
        field("update_public_key", &Config::UpdatePublicKey),
        field("listen_address", &Config::ListenAddress),
        field("allowed_hosts", &Config::AllowedHosts),
        field("smart_throttle", &Config::SmartThrottle),
        field("segmented_min_size", &Config::SegmentedMinSize),
        field("connections_per_file", &Config::ConnectionsPerFile),
    };
  }
};

// Loads the configuration for the application root (the directory of the
// executable). Fails only when settings.json exists but is not valid JSON
// for this record; the decoder's error is returned unchanged.
Result<Config> Load(const std::filesystem::path& appRoot);

}  // namespace vl::config
