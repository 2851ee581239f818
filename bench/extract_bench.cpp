// Runs the launcher's unpacking step alone on one archive, so that it can be
// timed as a whole process against `unzip -o`.
// Usage: vl-bench-extract ARCHIVE TARGET_DIR

#include <cstdio>
#include <filesystem>

#include "download/install.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: vl-bench-extract ARCHIVE TARGET_DIR\n", stderr);
    return 2;
  }
  const fs::path archive = argv[1];
  const fs::path target = argv[2];

  auto r = vl::download::extractFile(archive, target, "zip");
  if (!r) {
    std::fprintf(stderr, "extract: %s\n", r.error().message().c_str());
    return 1;
  }
  return 0;
}
