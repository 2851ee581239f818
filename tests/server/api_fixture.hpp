#pragma once

// A Server over a temporary application root whose manifest points at a
// test HTTP server, with download timings shrunk for tests.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/sha256.hpp"
#include "config/config.hpp"
#include "http/http_test_client.hpp"
#include "server/server.hpp"
#include "server/server_fixture.hpp"
#include "support/support.hpp"
#include "support/test_http_server.hpp"

namespace vl::test {

using namespace std::chrono_literals;

inline constexpr auto kLimit = 30s;  // generous bound on every wait

inline std::string sha256Hex(const std::string& data) {
  Sha256 h;
  h.update(data);
  return h.finishHex();
}

// One manifest entry; the file lands at "files/<key>.bin" unless `target`
// says otherwise.
struct ResourceSpec {
  std::string key;
  std::vector<std::string> urls;
  std::string body;  // size and digest are taken from it
  std::string priority;
  std::vector<std::string> dependsOn;
  std::string target;
};

inline std::string manifestJson(const std::vector<ResourceSpec>& specs) {
  nlohmann::json resources = nlohmann::json::object();
  for (const auto& s : specs) {
    nlohmann::json urls = nlohmann::json::array();
    for (const auto& u : s.urls) urls.push_back({{"url", u}, {"source", "mirror"}});
    nlohmann::json r = {{"id", s.key},
                        {"size", s.body.size()},
                        {"urls", urls},
                        {"sha256", sha256Hex(s.body)},
                        {"target_path", s.target.empty() ? "files/" + s.key + ".bin" : s.target},
                        {"priority", s.priority}};
    if (!s.dependsOn.empty()) r["depends_on"] = s.dependsOn;
    resources[s.key] = r;
  }
  return nlohmann::json{{"version", "1.5.0"}, {"resources", resources}}.dump();
}

inline server::Options fastOptions() {
  server::Options o;
  o.allowEphemeralPort = true;
  o.download.progressInterval = 1ms;
  o.download.retryPauses = {1ms, 1ms};
  o.download.dependencyTimeout = 600ms;
  return o;
}

// A server with the download manager over a local file server.
class ApiFixture : public ServerFixture {
 public:
  ApiFixture() { writeFile(dir / "manifest.json", manifestJson({})); }
  // The server goes before the file server it downloads from.
  ~ApiFixture() { stop(); }

  void manifest(const std::vector<ResourceSpec>& specs) {
    writeFile(dir / "manifest.json", manifestJson(specs));
  }

  bool start(server::Options opts = fastOptions()) { return ServerFixture::start(std::move(opts)); }

  Result<TestResponse> post(const std::string& target, const std::string& body) {
    return httpRequest(port, "POST", target, {}, body);
  }
  Result<TestResponse> get(const std::string& target) { return httpRequest(port, "GET", target); }

  // The "status" of a resource in /api/status, empty when it has none.
  std::string statusOf(const std::string& key) {
    auto r = get("/api/status");
    if (!r || r->status != 200) return "(no answer)";
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    if (j.is_discarded() || !j["resources"].contains(key)) return "";
    return j["resources"][key].value("status", "");
  }

  fs::path fileOf(const std::string& key) const { return dir / "files" / (key + ".bin"); }

  TestHttpServer files;
};

}  // namespace vl::test
