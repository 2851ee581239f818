#pragma once

// The self-updater: reads the version feed, fetches a newer launcher (as a
// bsdiff patch against the running executable where offered, else whole),
// verifies it and puts it in place of the running one.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "http/client/http_client.hpp"
#include "updater/delta.hpp"
#include "updater/script.hpp"

namespace vl::updater {

// The offered delta patch of the version feed.
struct DeltaUpdateInfo {
  std::string VersionFrom;
  std::string VersionTo;
  std::string PatchURL;
  std::int64_t PatchSize = 0;
  std::string PatchSHA256;
  std::int64_t FullSize = 0;

  // Bandwidth saved by the patch, in percent of the full size (0 when the
  // full size is unknown).
  double CalculateSavings() const;

  static constexpr auto jsonFields() {
    using json::field;
    return std::tuple{
        field("version_from", &DeltaUpdateInfo::VersionFrom),
        field("version_to", &DeltaUpdateInfo::VersionTo),
        field("patch_url", &DeltaUpdateInfo::PatchURL),
        field("patch_size", &DeltaUpdateInfo::PatchSize),
        field("patch_sha256", &DeltaUpdateInfo::PatchSHA256),
        field("full_size", &DeltaUpdateInfo::FullSize),
    };
  }
};

// The version feed ("version.json").
struct VersionInfo {
  std::string Version;
  std::string BuildTime;
  std::string DownloadURL;
  std::string Checksum;  // SHA-256 of the new executable, lower-case hex
  std::string ReleaseNotes;
  bool ForceUpdate = false;
  json::Time UpdatedAt;
  std::optional<DeltaUpdateInfo> DeltaUpdate;
  // Base64 Ed25519 signature of the new executable's bytes; demanded only
  // when the launcher has an update public key.
  std::string Signature;

  static constexpr auto jsonFields() {
    using json::field;
    return std::tuple{
        field("version", &VersionInfo::Version),
        field("build_time", &VersionInfo::BuildTime),
        field("download_url", &VersionInfo::DownloadURL),
        field("checksum", &VersionInfo::Checksum),
        field("release_notes", &VersionInfo::ReleaseNotes),
        field("force_update", &VersionInfo::ForceUpdate),
        field("updated_at", &VersionInfo::UpdatedAt),
        field("delta_update", &VersionInfo::DeltaUpdate, true),
        field("signature", &VersionInfo::Signature, true),
    };
  }
};

struct Options {
  // Limit of each whole exchange with the feed host, body included.
  std::chrono::milliseconds httpTimeout{30000};
  // Base64 of an Ed25519 public key; when set, every update must carry a
  // valid "signature" from the feed.
  std::string updatePublicKey;
  // The executable to patch and replace; empty: the running one.
  std::filesystem::path executablePath;
  // Where bspatch and bsdiff are looked for after the executable's own
  // folder (PATH-like list); nullopt: the PATH variable.
  std::optional<std::string> searchPath;
  // The update script's waits and retries.
  ScriptOptions script;
  // A body of the version feed longer than this is refused.
  std::size_t maxFeedSize = 1 << 20;
  // Runs once the update script has started, just before the process
  // ends: stops what must not outlive it (the services and their ports).
  std::function<void()> beforeExit;
};

// Held while an update is being downloaded or applied; see TryBeginUpdate.
class UpdateLease {
 public:
  UpdateLease(UpdateLease&& o) noexcept : busy_(std::move(o.busy_)) {}
  UpdateLease& operator=(UpdateLease&&) = delete;
  UpdateLease(const UpdateLease&) = delete;
  ~UpdateLease() {
    if (busy_) busy_->store(false);
  }

 private:
  friend class Updater;
  explicit UpdateLease(std::shared_ptr<std::atomic<bool>> busy) : busy_(std::move(busy)) {}
  std::shared_ptr<std::atomic<bool>> busy_;
};

class Updater {
 public:
  // Never fails. Looks bspatch up once, here.
  static std::unique_ptr<Updater> New(std::string currentVersion, std::string updateURL,
                                      std::filesystem::path appRoot, Options opts = {});

  // The feed's record when it names another version; nullopt when the
  // running version is current.
  Result<std::optional<VersionInfo>> CheckUpdate(const Context& ctx = {}) const;

  // Fetches and verifies the new executable; returns its path.
  Result<std::filesystem::path> DownloadUpdate(const VersionInfo& info,
                                               const Context& ctx = {}) const;

  // Backs up the running executable, starts the script that replaces it
  // and ends the process with status 0. Returns only on failure.
  Result<void> ApplyUpdate(const std::filesystem::path& newExe) const;

  // One update at a time: a lease while none is under way, else nullopt.
  std::optional<UpdateLease> TryBeginUpdate() const;

  const std::string& currentVersion() const { return currentVersion_; }
  bool hasDeltaUpdater() const { return deltaUpdater_.has_value(); }

 private:
  Updater(std::string currentVersion, std::string updateURL, std::filesystem::path appRoot,
          Options opts);

  Result<std::filesystem::path> downloadFullUpdate(const VersionInfo& info,
                                                   const Context& ctx) const;
  Result<std::filesystem::path> downloadDeltaUpdate(const DeltaUpdateInfo& delta,
                                                    const Context& ctx) const;
  // The checksum (and, with a key, the signature); a file that fails is deleted.
  Result<void> verifyUpdate(const std::filesystem::path& file, const VersionInfo& info) const;
  Result<void> applyWithScript(const std::filesystem::path& exe,
                               const std::filesystem::path& newExe,
                               const std::filesystem::path& backup) const;
  Result<std::filesystem::path> currentExecutable() const;
  std::filesystem::path updateDir() const;

  std::string currentVersion_;
  std::string updateURL_;
  std::filesystem::path appRoot_;
  httpc::Client httpClient_;
  std::optional<DeltaUpdater> deltaUpdater_;
  Options opts_;
  std::shared_ptr<std::atomic<bool>> busy_ = std::make_shared<std::atomic<bool>>(false);
};

// Copies a file's bytes, replacing the destination.
Result<void> copyFile(const std::filesystem::path& src, const std::filesystem::path& dst);

}  // namespace vl::updater
