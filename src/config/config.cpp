#include "config/config.hpp"

#include <optional>
#include <string_view>

#include "common/files.hpp"
#include "common/version.hpp"
#include "common/text.hpp"
#include "sys/text.hpp"

namespace vl::config {
namespace {

namespace fs = std::filesystem;

// Lexically cleaned, without a trailing separator (except for a root).
fs::path cleanPath(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n.empty() ? fs::path(".") : n;
}

// A set, non-empty variable, or nothing.
std::optional<std::string> envValue(const char* name) {
  auto v = sys::environmentVariable(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// Decimal with an optional sign, digits only, within int64.
std::optional<std::int64_t> parseInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  return parseInteger<std::int64_t>(s);
}

}  // namespace

Result<Config> Load(const std::filesystem::path& appRoot) {
  Config cfg;
  cfg.AppRoot = cleanPath(appRoot);
  cfg.ManifestPath = cleanPath(appRoot / "manifest.json");
  cfg.StatePath = cleanPath(appRoot / "state.json");
  cfg.UpdatePublicKey = kUpdatePublicKey;  // the build's; settings.json may name another

  // An absent or unreadable file simply leaves the defaults.
  if (auto text = readWholeFile(appRoot / "config" / "settings.json")) {
    if (auto r = json::decode(*text, cfg); !r) return std::unexpected(r.error());
  }

  if (auto v = envValue("LAUNCHER_PORT")) {
    if (auto port = parseInt(*v); port && *port > 0) cfg.Port = *port;
  }
  if (auto v = envValue("DOWNLOAD_SPEED_LIMIT")) {
    if (auto limit = parseInt(*v)) cfg.SpeedLimit = *limit;
  }
  if (auto v = envValue("ACESTEP_PATH")) cfg.ACESTEPPath = *v;
  if (auto v = envValue("HF_ENDPOINT")) cfg.HuggingFaceEndpoint = *v;
  if (auto v = envValue("HF_TOKEN")) cfg.HuggingFaceToken = *v;
  return cfg;
}

}  // namespace vl::config
