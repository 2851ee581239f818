/*
 * Checks how Load builds a Config in layers: defaults derived from the root it is given, then
 * config/settings.json, then environment variables, which win only when their value is usable. A
 * test writes the settings file or sets variables, loads, and compares single fields or the JSON
 * encoding of the whole record. The fixture's temporary directory is the application root, so
 * default paths are expected below it. The variables belong to the whole process, which is why the
 * fixture clears them before and after each test.
 */
#include "config/config.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/support.hpp"
#include "sys/text.hpp"

namespace vl::config {
namespace {

namespace fs = std::filesystem;
using vl::test::TempDir;
using vl::test::writeFile;

// A test that sets another variable must add it here, or its value would leak into the tests that
// follow.
constexpr const char* kVars[] = {"LAUNCHER_PORT", "DOWNLOAD_SPEED_LIMIT", "ACESTEP_PATH",
                                 "HF_ENDPOINT", "HF_TOKEN"};

// Every test starts without the launcher's variables and leaves none behind.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) unsetenv(v);
  }
  void TearDown() override {
    for (const char* v : kVars) unsetenv(v);
  }
  void settings(const std::string& text) { writeFile(dir.path() / "config" / "settings.json", text); }
  // Reads file and environment afresh on each call, so a test can change a variable and call it
  // again. A failed EXPECT does not return: value_or then hands back a plain Config, and the
  // caller's comparisons run without touching an empty result.
  Config load() {
    auto cfg = Load(dir.path());
    EXPECT_TRUE(cfg.has_value()) << cfg.error().message();
    return cfg.value_or(Config{});
  }

  TempDir dir;
};

TEST_F(ConfigTest, DefaultsWithoutFileOrEnvironment) {
  Config c = load();
  EXPECT_EQ(c.AppRoot, dir.path().string());
  EXPECT_EQ(c.Port, 9900);
  EXPECT_EQ(c.ManifestPath, (dir.path() / "manifest.json").string());
  EXPECT_EQ(c.StatePath, (dir.path() / "state.json").string());
  EXPECT_EQ(c.SpeedLimit, 0);
  EXPECT_EQ(c.ACESTEPPath, "");
  EXPECT_EQ(c.AllowedOrigins,
            (std::vector<std::string>{"http://localhost:3000", "http://localhost:3001"}));
  EXPECT_EQ(c.ProbeURL, kDefaultProbeURL);
  EXPECT_EQ(c.UpdateFeedURL, kDefaultUpdateFeedURL);
  EXPECT_EQ(c.HuggingFaceEndpoint, kDefaultHuggingFaceEndpoint);
  EXPECT_EQ(c.ModelScopeEndpoint, kDefaultModelScopeEndpoint);
  EXPECT_EQ(c.ListenAddress, "");
  EXPECT_TRUE(c.AllowedHosts.empty());
  EXPECT_FALSE(c.SmartThrottle);
}

TEST_F(ConfigTest, RootPathsAreCleaned) {
  fs::create_directories(dir.path() / "sub");
  // The argument ends up as <root>/sub/.././ and must come back without dot parts or a trailing
  // slash, in the root and in both paths derived from it.
  auto c = Load(dir.path() / "sub" / ".." / "./");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->AppRoot, dir.path().string());
  EXPECT_EQ(c->ManifestPath, (dir.path() / "manifest.json").string());
  EXPECT_EQ(c->StatePath, (dir.path() / "state.json").string());
}

// Windows decodes path(std::string) in the ANSI code page: a root like
// this one must reach the files, and the JSON, as the same letters.
TEST_F(ConfigTest, RootWithNonAsciiLettersBlanksAndShellCharacters) {
  const std::string name = "Jörg 音乐 & (x)";
  const fs::path root = dir.path() / sys::toPath(name);
  writeFile(root / "config" / "settings.json",
            R"({"port": 8124, "acestep_path": "C:\\J\u00f6rg\\\u97f3\u4e50"})");
  auto c = Load(root);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->Port, 8124);  // the settings file was found
  EXPECT_EQ(c->ACESTEPPath, "C:\\Jörg\\音乐");
  EXPECT_EQ(c->AppRoot, root);
  EXPECT_EQ(c->ManifestPath, root / "manifest.json");
  EXPECT_EQ(sys::fromPath(c->AppRoot.filename()), name);
  auto text = json::encode(*c);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("Jörg 音乐 \\u0026 (x)"), std::string::npos) << *text;

  // This time the name stands in the file as plain letters, not escapes, and the relative value is
  // taken as it is, not joined to the root.
  writeFile(root / "config" / "settings.json", R"({"app_root": ")" + name + R"("})");
  EXPECT_EQ(Load(root).value().AppRoot, sys::toPath(name));
}

TEST_F(ConfigTest, EmptyObjectOrUnreadableFileEqualsNoFile) {
  // Comparing encodings covers every encoded field at once.
  auto none = json::encode(load()).value();
  settings("{}");
  EXPECT_EQ(json::encode(load()).value(), none);
  // A directory in place of the file cannot be read: defaults, no error.
  fs::remove(dir.path() / "config" / "settings.json");
  fs::create_directories(dir.path() / "config" / "settings.json");
  EXPECT_EQ(json::encode(load()).value(), none);
}

TEST_F(ConfigTest, FileOverridesDefaults) {
  // Besides plain overrides this covers what the decoder tolerates: PORT and Speed_Limit match
  // despite their case, null leaves the state path at its default, and the nested value of an
  // unknown key is skipped.
  settings(R"({
    "PORT": 8123,
    "Speed_Limit": 4096,
    "acestep_path": "/opt/engine",
    "allowed_origins": ["http://example.test"],
    "app_root": "/elsewhere",
    "state_path": null,
    "probe_url": "http://127.0.0.1:1/probe",
    "listen_address": "0.0.0.0",
    "allowed_hosts": ["box.lan"],
    "smart_throttle": true,
    "segmented_min_size": 1000,
    "connections_per_file": 3,
    "unknown": {"deep": [1, 2]}
  })");
  Config c = load();
  EXPECT_EQ(c.Port, 8123);
  EXPECT_EQ(c.SpeedLimit, 4096);
  EXPECT_EQ(c.SegmentedMinSize, 1000);
  EXPECT_EQ(c.ConnectionsPerFile, 3);
  EXPECT_EQ(c.ACESTEPPath, "/opt/engine");
  EXPECT_EQ(c.AllowedOrigins, std::vector<std::string>{"http://example.test"});
  // Only the root moves; the manifest and state defaults were fixed before.
  EXPECT_EQ(c.AppRoot, "/elsewhere");
  EXPECT_EQ(c.ManifestPath, (dir.path() / "manifest.json").string());
  EXPECT_EQ(c.StatePath, (dir.path() / "state.json").string());
  EXPECT_EQ(c.ProbeURL, "http://127.0.0.1:1/probe");
  EXPECT_EQ(c.ListenAddress, "0.0.0.0");
  EXPECT_EQ(c.AllowedHosts, std::vector<std::string>{"box.lan"});
  EXPECT_TRUE(c.SmartThrottle);
}

TEST_F(ConfigTest, DecoderErrorsAreReturnedUnchanged) {
  // An empty file is an error, unlike a missing one, and so is a byte order mark before valid
  // JSON.
  for (const std::string text : {R"({"port": "8080"})", R"({"port": 80.5})", "{\"port\": 1",
                                 "", "\xEF\xBB\xBF{}", R"({"allowed_origins": "x"})"}) {
    SCOPED_TRACE(text);
    settings(text);
    Config probe;
    // Decoding the same text directly supplies the expected message, so the test does not depend
    // on its wording. The null cause below shows that Load adds no wrapper.
    auto want = json::decode(text, probe);
    ASSERT_FALSE(want.has_value());
    auto got = Load(dir.path());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), want.error().message());
    EXPECT_EQ(got.error().cause(), nullptr);
  }
}

TEST_F(ConfigTest, EnvironmentPort) {
  struct Case {
    std::optional<std::string> file;  // port in settings.json
    const char* env;
    std::int64_t want;
  };
  // Only a whole number above zero replaces the port. Thus 0 and -5 leave the file's 7000 or the
  // default 9900, and a value too large for 64 bits is ignored, not clamped. One leading plus is
  // accepted; blanks and trailing letters are not.
  const Case cases[] = {
      {std::nullopt, "8123", 8123},  {"7000", "8123", 8123},  {std::nullopt, "+8124", 8124},
      {"7000", "0", 7000},           {"7000", "-5", 7000},    {std::nullopt, "-5", 9900},
      {std::nullopt, "abc", 9900},   {std::nullopt, "12a", 9900}, {std::nullopt, " 80", 9900},
      {std::nullopt, "+-5", 9900},   {std::nullopt, "+", 9900},  {std::nullopt, "", 9900},
      {std::nullopt, "99999999999999999999", 9900},
      {std::nullopt, "70000", 70000},  // not validated here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("file={} env='{}'", c.file.value_or("-"), c.env));
    // Without this, a case that has no file would read the port left by an earlier one.
    fs::remove_all(dir.path() / "config");
    if (c.file) settings(fmt::format(R"({{"port": {}}})", *c.file));
    setenv("LAUNCHER_PORT", c.env, 1);
    EXPECT_EQ(load().Port, c.want);
  }
}

TEST_F(ConfigTest, EnvironmentSpeedLimitPathAndEndpoint) {
  settings(R"({"speed_limit": 100, "acestep_path": "/from/file",
              "huggingface_endpoint": "https://file.example"})");
  struct Case {
    const char* env;
    std::int64_t want;
  };
  // Zero and negative numbers count here, unlike for the port; text that is not a whole number
  // leaves the file's 100.
  for (const auto& c : {Case{"-1", -1}, Case{"+2048", 2048}, Case{"0", 0}, Case{"1.5", 100},
                        Case{"1k", 100}, Case{"", 100}}) {
    SCOPED_TRACE(c.env);
    setenv("DOWNLOAD_SPEED_LIMIT", c.env, 1);
    EXPECT_EQ(load().SpeedLimit, c.want);
  }

  // A variable that is set but empty counts as unset.
  setenv("ACESTEP_PATH", "", 1);
  setenv("HF_ENDPOINT", "", 1);
  EXPECT_EQ(load().ACESTEPPath, "/from/file");
  EXPECT_EQ(load().HuggingFaceEndpoint, "https://file.example");
  // The engine path is kept verbatim, whereas the root has its dot parts removed.
  setenv("ACESTEP_PATH", "relative/../engine dir", 1);
  setenv("HF_ENDPOINT", "https://mirror.example", 1);
  EXPECT_EQ(load().ACESTEPPath, "relative/../engine dir");
  EXPECT_EQ(load().HuggingFaceEndpoint, "https://mirror.example");
}

// The hub token is a secret of the environment: settings.json cannot set
// it, and the record's encoding never carries it.
TEST_F(ConfigTest, HubTokenComesFromTheEnvironmentOnlyAndIsNeverEncoded) {
  settings(R"({"huggingface_token": "from-file", "hf_token": "from-file"})");
  EXPECT_EQ(load().HuggingFaceToken, "");
  setenv("HF_TOKEN", "hf_secret123", 1);
  Config cfg = load();
  EXPECT_EQ(cfg.HuggingFaceToken, "hf_secret123");
  auto text = json::encode(cfg);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->find("hf_secret123"), std::string::npos);
}

}  // namespace
}  // namespace vl::config
