#pragma once

// A download manager over a temp application root, a test HTTP server and
// a collector of the events the manager sends.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "download/manager.hpp"
#include "support/support.hpp"
#include "support/test_http_server.hpp"

namespace vl::download::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Callbacks run on threads of their own and may outlive a test, so they
// hold this by shared pointer.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ProgressEvent> progress;
  std::vector<std::pair<std::string, std::string>> statuses;

  int statusCount(const std::string& id, const std::string& status) {
    std::lock_guard lk(mu);
    int n = 0;
    for (const auto& [i, s] : statuses) n += (i == id && s == status);
    return n;
  }
  bool waitStatus(const std::string& id, const std::string& status, int atLeast = 1,
                  std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] {
      int n = 0;
      for (const auto& [i, s] : statuses) n += (i == id && s == status);
      return n >= atLeast;
    });
  }
  std::vector<ProgressEvent> progressCopy() {
    std::lock_guard lk(mu);
    return progress;
  }
};

inline std::shared_ptr<Events> watch(DownloadManager& m) {
  auto ev = std::make_shared<Events>();
  m.AddProgressCallback([ev](const ProgressEvent& e) {
    std::lock_guard lk(ev->mu);
    ev->progress.push_back(e);
    ev->cv.notify_all();
  });
  m.AddStatusCallback([ev](const std::string& id, const std::string& status) {
    std::lock_guard lk(ev->mu);
    ev->statuses.emplace_back(id, status);
    ev->cv.notify_all();
  });
  return ev;
}

inline std::unique_ptr<DownloadManager> makeManager(const fs::path& root, std::int64_t speedLimit,
                                                    Options opts) {
  test::writeFile(root / "manifest.json", R"({"version":"1","resources":{}})");
  auto m = DownloadManager::NewDownloadManager(root / "manifest.json", root / "state.json", root,
                                               speedLimit, std::move(opts));
  if (!m) {
    ADD_FAILURE() << m.error().message();
    return nullptr;
  }
  return std::move(*m);
}

using test::eventually;

inline std::uintmax_t sizeOf(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// Runs a transfer on a thread of its own.
inline std::future<Result<void>> runAsync(std::function<Result<void>()> fn) {
  return std::async(std::launch::async, std::move(fn));
}

}  // namespace vl::download::testing
