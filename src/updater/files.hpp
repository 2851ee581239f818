#pragma once

// File steps shared by the full download, the patch download and the apply.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "common/http_client.hpp"

namespace vl::updater {

struct FileCloser {
  void operator()(std::FILE* f) const noexcept {
    if (f != nullptr) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

inline http::Request getRequest(const std::string& url) {
  http::Request r;
  r.url = url;
  return r;
}

// Creates the directory with its missing parents.
Result<void> makeDirs(const std::filesystem::path& dir);

// Creates or truncates a file for writing.
Result<FilePtr> createFile(const std::filesystem::path& path);

// Copies the rest of the body into `out` and closes it; a failed read,
// write or close is the error.
Result<void> saveBody(http::Response& body, FilePtr out, const std::filesystem::path& path);

}  // namespace vl::updater
