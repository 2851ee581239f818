#pragma once

// A Server on a free port of 127.0.0.1 over a temporary application root.

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "server/server.hpp"
#include "support/support.hpp"

namespace vl::test {

inline constexpr const char* kSmallManifest =
    R"({"version":"1.5.0","timestamp":"2024-01-01T00:00:00Z","app_version":"1.0.0",)"
    R"("resources":{"model":{"id":"m","name":{"en":"Model","fr":"Modèle"},"size":10,)"
    R"("urls":[{"url":"https://a.example/b?x=1&y=<2>","source":"s"}],"sha256":"ab",)"
    R"("extract":true,"depends_on":["base"],"patch":{"base_version":"1","patch_size":5}}}})";

class ServerFixture {
 public:
  ServerFixture() {
    cfg.AppRoot = dir.path().string();
    cfg.ManifestPath = (dir / "manifest.json").string();
    cfg.StatePath = (dir / "state.json").string();
    cfg.Port = 0;
    cfg.AllowedHosts = {"allowed.test"};
    // The connectivity probe stays on this machine: a closed port unless a
    // test serves one.
    cfg.ProbeURL = "http://127.0.0.1:" + std::to_string(freePort()) + "/probe";
    writeFile(dir / "manifest.json", kSmallManifest);
  }
  ~ServerFixture() { stop(); }

  // Builds and starts the server; true once it listens.
  bool start(server::Options opts = {}) {
    opts.allowEphemeralPort = true;
    auto s = server::Server::New(cfg, opts);
    if (!s) {
      ADD_FAILURE() << s.error().message();
      return false;
    }
    srv = std::move(*s);
    ended = Signal();  // a test may start a server again after stop()
    thread = std::thread([this] {
      startResult = srv->Start();
      ended.fire();
    });
    std::array<Signal, 2> sigs{srv->listening(), ended};
    auto which = waitAny(sigs, Clock::now() + std::chrono::seconds(10));
    if (which != 0u) return false;
    port = srv->boundPort();
    return true;
  }

  void stop() {
    if (!srv) return;
    srv->Stop();
    if (thread.joinable()) thread.join();
  }

  TempDir dir;
  config::Config cfg;
  std::unique_ptr<server::Server> srv;
  std::thread thread;
  Signal ended;
  Result<void> startResult;
  std::uint16_t port = 0;
};

}  // namespace vl::test
