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
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "platform/platform.hpp"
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
  // The system the executable runs on ("linux-x64", "windows-x64").
  std::string Platform;
  std::string BuildTime;
  std::string DownloadURL;
  std::string Checksum;  // SHA-256 of the new executable, lower-case hex
  std::int64_t Size = 0;  // of the new executable; 0: not declared
  std::string ReleaseNotes;
  bool ForceUpdate = false;
  json::Time UpdatedAt;
  std::optional<DeltaUpdateInfo> DeltaUpdate;
  // Base64 Ed25519 signature of the feed's other keys (see
  // signedFeedText); demanded only when the launcher has an update public
  // key. "checksum" ties the executable's bytes to it.
  std::string Signature;

  static constexpr auto jsonFields() {
    using json::field;
    return std::tuple{
        field("version", &VersionInfo::Version),
        field("platform", &VersionInfo::Platform, true),
        field("build_time", &VersionInfo::BuildTime),
        field("download_url", &VersionInfo::DownloadURL),
        field("checksum", &VersionInfo::Checksum),
        field("size", &VersionInfo::Size, true),
        field("release_notes", &VersionInfo::ReleaseNotes),
        field("force_update", &VersionInfo::ForceUpdate),
        field("updated_at", &VersionInfo::UpdatedAt),
        field("delta_update", &VersionInfo::DeltaUpdate, true),
        field("signature", &VersionInfo::Signature, true),
    };
  }
};

// This build's system, as the feed's "platform" names it.
#if defined(_WIN32)
inline constexpr const char* kPlatform = "windows-x64";
#elif defined(__aarch64__)
inline constexpr const char* kPlatform = "linux-arm64";
#else
inline constexpr const char* kPlatform = "linux-x64";
#endif

// Compares dotted versions ("1.2.10", "1.2.0-rc.1"): numbers by value, a
// missing number counts as 0, and a pre-release suffix sorts before the
// release it precedes (identifiers compared as semantic versions do).
int compareVersions(std::string_view a, std::string_view b);

// The file in which the update script leaves the version it did not keep
// (first line), why (second line) and, when that version may be offered
// again (it could not be moved in, which may pass), a third line "again";
// below the application root.
std::filesystem::path rolledBackFile(const std::filesystem::path& appRoot);

// What that file says.
struct RollbackNote {
  std::string version;
  std::string reason;
  bool offerAgain = false;
};
std::optional<RollbackNote> parseRollbackNote(std::string_view text);

// Reads a feed body as the launcher does: the first JSON value, a
// non-empty "version", and with a public key a signature that verifies.
Result<VersionInfo> decodeFeed(std::string_view body, std::string_view publicKey);

struct Options {
  // The system's proxy settings (used when no proxy variable is set).
  std::shared_ptr<platform::SystemProxy> systemProxy;
  // Limit of each whole exchange with the feed host, body included.
  std::chrono::milliseconds httpTimeout{30000};
  // The new executable and the patch have no limit for the whole: a slow
  // link may take long. They end when no data came for this long.
  std::chrono::milliseconds downloadStallTimeout{30000};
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
  // Removing a refused download waits this way while another program (a
  // virus scanner) holds it.
  platform::HeldFileOptions heldFiles;
  // A body of the version feed longer than this is refused.
  std::size_t maxFeedSize = 1 << 20;
  // A download whose size the feed does not declare stops here.
  std::int64_t maxDownloadSize = std::int64_t(512) << 20;
  // How long the new executable may take to print its version.
  std::chrono::milliseconds versionRunTimeout{20000};
  // The system this launcher runs on, as feeds name it.
  std::string platform = kPlatform;
  // Where the new launcher must answer before the script drops the
  // backup (the launcher's own address); empty: the script does not wait.
  std::string answerURL;
  // Runs once the update script has started, just before the process
  // ends: stops what must not outlive it (the services and their ports).
  std::function<void()> beforeExit;
};

// The backup made and the script written, ready to be started.
struct PreparedUpdate {
  std::filesystem::path script;
  std::vector<std::string> env;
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

  // Fetches and verifies the new executable, and runs it once with
  // "version"; returns its path.
  Result<std::filesystem::path> DownloadUpdate(const VersionInfo& info,
                                               const Context& ctx = {}) const;

  // Why this record must not be installed (an older version with a public
  // key configured), or nothing.
  Result<void> CheckInstallable(const VersionInfo& info) const;

  // Backs up the running executable, starts the script that replaces it
  // and ends the process with status 0. Returns only on failure.
  Result<void> ApplyUpdate(const std::filesystem::path& newExe) const;
  // ApplyUpdate in two steps, so that whatever can fail on the way (the
  // backup, the script) has failed before the client is told "applying":
  // makes the backup and writes the script ...
  Result<PreparedUpdate> PrepareUpdate(const std::filesystem::path& newExe) const;
  // ... then starts it and ends the process; returns only on failure.
  Result<void> StartUpdate(const PreparedUpdate& prepared) const;

  // What the update script left when it put this launcher back, if it did.
  const std::optional<RollbackNote>& rollbackNote() const { return rollbackNote_; }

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
  // The digest and size; a file that fails is deleted.
  // Removes a download that was refused; one that stays is logged.
  void removeRefused(const std::filesystem::path& file) const;
  Result<void> verifyUpdate(const std::filesystem::path& file, const std::string& sha256,
                            const VersionInfo& info) const;
  // Runs the new executable with "version"; it must name the feed's version.
  Result<void> runsAsVersion(const std::filesystem::path& file, const VersionInfo& info,
                             const Context& ctx) const;
  Result<PreparedUpdate> writeScript(const std::filesystem::path& exe,
                                     const std::filesystem::path& newExe,
                                     const std::filesystem::path& backup) const;
  Result<std::filesystem::path> currentExecutable() const;
  std::filesystem::path updateDir() const;

  std::string currentVersion_;
  std::string updateURL_;
  std::filesystem::path appRoot_;
  httpc::Client httpClient_;      // the feed: a limit for the whole exchange
  httpc::Client downloadClient_;  // the builds: a stall limit instead
  std::optional<DeltaUpdater> deltaUpdater_;
  Options opts_;
  std::shared_ptr<std::atomic<bool>> busy_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<RollbackNote> rollbackNote_;
  // The version the update script last rolled back; never offered again.
  std::string rolledBack_;
  mutable std::mutex mu_;
  mutable std::string downloadedVersion_;  // of the last DownloadUpdate, for the script
};

// Copies a file's bytes, replacing the destination.
Result<void> copyFile(const std::filesystem::path& src, const std::filesystem::path& dst);

}  // namespace vl::updater
