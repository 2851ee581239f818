// Runs the launcher's unpacking step alone on one archive, so that it can be
// timed as a whole process against `unzip -o`.
// Usage: vl-bench-extract ARCHIVE TARGET_DIR

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/log.hpp"
#include "download/manager.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: vl-bench-extract ARCHIVE TARGET_DIR\n", stderr);
    return 2;
  }
  const fs::path archive = argv[1];
  const fs::path target = argv[2];

  // The manager needs a manifest and a state path; an empty one beside the
  // target serves, and goes again at the end.
  std::error_code ec;
  const fs::path scratch = fs::absolute(target, ec).parent_path() / ".vl-bench-extract";
  fs::create_directories(scratch, ec);
  {
    std::FILE* f = std::fopen((scratch / "manifest.json").string().c_str(), "w");
    if (f == nullptr) {
      std::fprintf(stderr, "cannot write %s\n", (scratch / "manifest.json").c_str());
      return 1;
    }
    std::fputs("{\"resources\": {}}\n", f);
    std::fclose(f);
  }
  auto dm = vl::download::DownloadManager::NewDownloadManager(
      scratch / "manifest.json", scratch / "state.json", scratch, 0);
  if (!dm) {
    std::fprintf(stderr, "%s\n", dm.error().message().c_str());
    return 1;
  }
  auto r = (*dm)->extractFile(archive, target, "zip");
  fs::remove_all(scratch, ec);
  if (!r) {
    std::fprintf(stderr, "extract: %s\n", r.error().message().c_str());
    return 1;
  }
  return 0;
}
