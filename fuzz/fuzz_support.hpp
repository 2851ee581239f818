#pragma once

// Helpers shared by the fuzz targets: a scratch directory that lives as
// long as the fuzzing process, and a way to turn a finding into a crash
// that libFuzzer records.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vl::fuzz {

// A fresh directory under $TMPDIR (or /tmp), removed when the process ends.
const std::filesystem::path& scratchDir();

// Replaces the file's contents (the loaders under test read files).
void writeFile(const std::filesystem::path& path, std::string_view data);

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Prints what was broken and aborts, so the input is saved as a crash.
[[noreturn]] void broken(std::string_view what, std::string_view detail = {});

#define VL_FUZZ_CHECK(cond, detail) \
  do {                              \
    if (!(cond)) ::vl::fuzz::broken(#cond, (detail)); \
  } while (0)

}  // namespace vl::fuzz
