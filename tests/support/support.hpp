#pragma once

// Small fixtures shared by the tests: temporary directories, file helpers
// and a capture of log lines.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vl::test {

namespace fs = std::filesystem;

// A fresh directory under the system's temp dir, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

// Polls `cond` until it holds or the generous limit passes.
bool eventually(const std::function<bool()>& cond,
                std::chrono::steady_clock::duration limit = std::chrono::seconds(30));

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

// Whether something accepts TCP connections on 127.0.0.1:port now.
bool acceptsOn(int port);

// Threads of this process now.
int threadCount();

void writeFile(const fs::path& p, std::string_view content);
std::string readFile(const fs::path& p);

// SHA-256 of `data` in lower-case hexadecimal, as manifests carry it.
std::string sha256Hex(std::string_view data);

// Collects log messages (without their time prefix) while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  // Number of messages equal to `line`.
  int count(std::string_view line) const;
  // Number of messages containing `part`.
  int countContaining(std::string_view part) const;
  bool contains(std::string_view part) const { return countContaining(part) > 0; }

 private:
  // Shared with the observer: a thread that took the observer just before
  // it was removed may still write a line after this capture is gone.
  struct Lines {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Lines> s_ = std::make_shared<Lines>();
};

}  // namespace vl::test
