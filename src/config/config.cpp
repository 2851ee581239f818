#include "config/config.hpp"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/descriptors.hpp"

namespace vl::config {
namespace {

namespace fs = std::filesystem;

// Lexically cleaned, without a trailing separator (except for a root).
std::string cleanPath(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  std::string s = n.string();
  return s.empty() ? std::string(".") : s;
}

std::optional<std::string> readWhole(const fs::path& p) {
  auto stream = platform::openReadStream(p);
  if (!stream) return std::nullopt;
  std::istream& in = *stream;
  std::string out;
  char buf[8192];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) out.append(buf, in.gcount());
  // A read error (a directory, an I/O fault) sets badbit; end of file does not.
  if (in.bad()) return std::nullopt;
  return out;
}

// A set, non-empty variable, or nothing.
std::optional<std::string> envValue(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Decimal with an optional sign, digits only, within int64.
std::optional<std::int64_t> parseInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<Config> Load(const std::filesystem::path& appRoot) {
  Config cfg;
  cfg.AppRoot = cleanPath(appRoot);
  cfg.ManifestPath = cleanPath(appRoot / "manifest.json");
  cfg.StatePath = cleanPath(appRoot / "state.json");

  // An absent or unreadable file simply leaves the defaults.
  if (auto text = readWhole(appRoot / "config" / "settings.json")) {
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
  return cfg;
}

}  // namespace vl::config
