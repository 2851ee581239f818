#pragma once

// An updater over a temporary application root and a local feed host.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "common/sha256.hpp"
#include "support/support.hpp"
#include "support/test_http_server.hpp"
#include "updater/updater.hpp"

namespace vl::updater::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string sha256Of(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finishHex();
}

inline ::testing::AssertionResult startsWith(const std::string& s, std::string_view prefix) {
  if (s.starts_with(prefix)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << s << "\" does not start with \"" << prefix << "\"";
}
inline ::testing::AssertionResult contains(const std::string& s, std::string_view part) {
  if (s.find(part) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << s << "\" does not contain \"" << part << "\"";
}

// A stand-in for a launcher build of `version`: it answers "version" as the
// launcher does, with `size` more bytes inside it.
inline std::string standIn(const std::string& version, std::size_t size = 0, int seed = 7) {
  return test::launcherStandIn(version, size, static_cast<std::uint32_t>(seed));
}

class UpdaterTest : public ::testing::Test {
 protected:
  // A feed naming `version` with the full executable `newBuild` served at
  // "/launcher"; `extra` is spliced into the object as more keys.
  void serveFeed(const std::string& version, const std::string& newBuild,
                 const std::string& extra = "") {
    srv.addBody("/launcher", newBuild);
    srv.addBody("/version.json",
                fmt::format(R"({{"version":"{}","download_url":"{}","checksum":"{}",)"
                            R"("release_notes":"Faster downloads","updated_at":"2026-03-01T10:00:00Z"{}}})",
                            version, srv.url("/launcher"), sha256Of(newBuild), extra));
  }

  std::unique_ptr<Updater> make(Options o = {}) {
    if (o.executablePath.empty()) o.executablePath = exe();
    return Updater::New("1.0.0", srv.url("/version.json"), root.path().string(), std::move(o));
  }

  // The running launcher's stand-in, with its old bytes.
  fs::path exe() const { return root / "launcher"; }
  fs::path newExePath() const { return root / "temp" / "update" / "launcher_new.exe"; }

  test::TempDir root;
  test::TestHttpServer srv;
};

}  // namespace vl::updater::testing
