// The hub cache of the README: nginx in front of a stand-in hub that sends
// every file to a stand-in CDN, and three real launchers installing one
// manifest through it at the same time.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/sha256.hpp"
#include "http/http_test_client.hpp"
#include "support/launcher_process.hpp"
#include "support/nginx_process.hpp"
#include "support/support.hpp"
#include "support/test_http_server.hpp"

namespace vl::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kCacheToken = "hf_CaChE0123456789";

// The configuration as the README shows it, made to run here: the
// stand-in hub, a port chosen now, a cache in the test's folder, a token,
// and this machine among those with access, or not.
std::string cacheConfig(const std::string& hubOrigin, const fs::path& cacheDir, bool access = true) {
  std::string conf = test::readFile(fs::path(VL_SOURCE_DIR) / "docs" / "hub-cache.nginx.conf");
  const std::pair<std::string, std::string> edits[] = {
      {"listen 8080;", "listen 127.0.0.1:{port};"},
      {"https://huggingface.co", hubOrigin},
      {"/var/cache/nginx/hub", cacheDir.string()},
      {"hf_YOUR_TOKEN", kCacheToken},
      {"192.168.1.0/24 1;", access ? "127.0.0.1 1;" : "192.168.1.0/24 1;"},
  };
  for (const auto& [from, to] : edits) {
    auto at = conf.find(from);
    if (at == std::string::npos) {
      ADD_FAILURE() << "the configuration no longer has " << from;
      continue;
    }
    conf.replace(at, from.size(), to);
  }
  return conf;
}

std::string sha256Hex(const std::string& data) {
  Sha256 h;
  h.update(data);
  return h.finishHex();
}

std::string recordedStatus(const fs::path& stateFile, const std::string& id) {
  auto j = json::parse(test::readFile(stateFile), nullptr, false);
  if (j.is_discarded() || !j["resources"].contains(id)) return "";
  return j["resources"][id].value("status", "");
}

TEST(HubCache, ReadmeShowsTheTestedConfiguration) {
  const std::string conf = test::readFile(fs::path(VL_SOURCE_DIR) / "docs" / "hub-cache.nginx.conf");
  ASSERT_FALSE(conf.empty());
  EXPECT_NE(test::readFile(fs::path(VL_SOURCE_DIR) / "README.md").find(conf), std::string::npos)
      << "README.md must show docs/hub-cache.nginx.conf as it is";
}

TEST(HubCache, ThreeLaunchersAtOnceFetchEachFileFromTheCdnOnce) {
  if (!test::NginxProcess::available()) GTEST_SKIP() << "no /usr/sbin/nginx: run scripts/setup.sh";
  test::TempDir dir;
  // nginx's worker runs as nobody under root.
  ::chmod(dir.path().c_str(), 0755);
  test::TestHttpServer hub, cdn;
  struct File {
    std::string name;
    std::string body;
  };
  std::vector<File> files;
  for (std::size_t size : {3u << 20, 700u << 10, 10u << 10, 1u}) {
    files.push_back({fmt::format("weights-{}.bin", size), test::patternBody(size, size)});
  }
  json resources = json::object();
  for (const auto& f : files) {
    cdn.addBody("/blobs/" + f.name, f.body);
    // The hub's answer for a model file: its CDN, by a signed address.
    hub.addBody(fmt::format("/org/model/{}/resolve/main/", f.name), "",
                {.redirectTo = cdn.url("/blobs/" + f.name + "?Expires=1&Signature=x")});
    resources[f.name] = {{"size", f.body.size()},
                         {"urls", {{{"url", "huggingface://org/model/" + f.name}, {"source", "hf"}}}},
                         {"sha256", sha256Hex(f.body)},
                         {"target_path", "models/" + f.name},
                         {"priority", "blocking"}};
  }
  test::NginxProcess nginx(dir.path(), cacheConfig(hub.origin(), dir / "cache"));
  ASSERT_TRUE(nginx.started()) << nginx.errors();

  struct Machine {
    test::TempDir root;
    int port = test::freePort();
    std::unique_ptr<test::LauncherProcess> proc;
  };
  std::vector<Machine> machines(3);
  for (auto& m : machines) {
    fs::copy_file(VL_LAUNCHER_EXE, m.root / "velloran-launcher");
    test::writeFile(m.root / "config" / "settings.json", fmt::format(R"({{"port": {}}})", m.port));
    test::writeFile(m.root / "manifest.json", json{{"version", "1"}, {"resources", resources}}.dump());
    m.proc = std::make_unique<test::LauncherProcess>(
        m.root / "velloran-launcher", std::vector<std::string>{}, m.root.path(),
        std::vector<std::string>{"BROWSER=/bin/true", "HF_ENDPOINT=" + nginx.origin()});
  }
  // Started together: each launcher's run begins once it listens.
  for (auto& m : machines) {
    ASSERT_TRUE(test::eventually([&] {
      auto r = test::httpRequest(static_cast<std::uint16_t>(m.port), "POST", "/api/download/start", {}, "");
      return r && r->status == 200;
    })) << m.proc->err();
  }
  for (auto& m : machines) {
    SCOPED_TRACE(m.root.path().string());
    for (const auto& f : files) {
      std::string status;
      ASSERT_TRUE(test::eventually([&] {
        status = recordedStatus(m.root / "state.json", f.name);
        return status == "completed" || status == "failed";
      }, 60s)) << m.proc->err();
      EXPECT_EQ(status, "completed") << f.name << "\n" << m.proc->err();
      EXPECT_TRUE(test::readFile(m.root / "models" / f.name) == f.body) << f.name;
    }
    m.proc->kill(SIGINT);
  }
  for (const auto& f : files) {
    EXPECT_EQ(cdn.requestCount("/blobs/" + f.name), 1) << f.name << "\n" << nginx.errors();
    EXPECT_GE(hub.requestCount(fmt::format("/org/model/{}/resolve/main/", f.name)), 1) << f.name;
  }
  // The cache's token went to the hub (the launchers have none), not to the CDN.
  for (const auto& r : hub.requests()) EXPECT_EQ(r.header("Authorization"), fmt::format("Bearer {}", kCacheToken));
  for (const auto& r : cdn.requests()) EXPECT_FALSE(r.header("Authorization").has_value());
}

// What the hub gave a machine with access, with the token, the cache never
// gives one without: that one's request goes to the hub, without the token.
TEST(HubCache, AMachineWithoutAccessNeverGetsWhatTheTokenFetched) {
  if (!test::NginxProcess::available()) GTEST_SKIP() << "no /usr/sbin/nginx: run scripts/setup.sh";
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  test::TestHttpServer hub;
  // A small file of a gated model, answered by the hub itself.
  const std::string path = "/org/gated/resolve/main/config.json";
  hub.addBody(path, R"({"gated": true})");
  struct Step {
    bool access;
    const char* authorization;
  } steps[] = {{true, "Bearer hf_CaChE0123456789"}, {false, nullptr}, {true, nullptr}};
  std::size_t seen = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.access ? "with access" : "without access");
    fs::create_directories(dir / (step.access ? "a" : "b"));
    test::NginxProcess nginx(dir / (step.access ? "a" : "b"), cacheConfig(hub.origin(), dir / "cache", step.access));
    ASSERT_TRUE(nginx.started()) << nginx.errors();
    auto r = test::httpRequest(static_cast<std::uint16_t>(nginx.port()), "GET", path);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 200) << nginx.errors();
    const auto requests = hub.requests();
    if (step.authorization == nullptr && step.access) {
      // Asked again with access: the cached answer, the hub not asked.
      EXPECT_EQ(requests.size(), seen) << nginx.errors();
      continue;
    }
    ASSERT_EQ(requests.size(), seen + 1) << nginx.errors();
    const auto auth = requests.back().header("Authorization");
    if (step.authorization != nullptr) EXPECT_EQ(auth, step.authorization);
    else EXPECT_FALSE(auth.has_value()) << *auth;
    seen = requests.size();
  }
}

}  // namespace
}  // namespace vl::server
