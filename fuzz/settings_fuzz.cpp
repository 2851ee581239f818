// config/settings.json under an application root. Loading either fails
// with an error that says why or yields settings that encode again.

#include <filesystem>

#include "config/config.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vl;
  static const auto root = [] {
    auto r = fuzz::scratchDir() / "app";
    std::filesystem::create_directories(r / "config");
    return r;
  }();
  fuzz::writeFile(root / "config" / "settings.json", fuzz::text(data, size));

  auto cfg = config::Load(root);
  if (!cfg) {
    VL_FUZZ_CHECK(!cfg.error().message().empty(), "empty error");
    return 0;
  }
  auto encoded = json::encode(*cfg);
  VL_FUZZ_CHECK(encoded.has_value(), encoded.error().message());
  return 0;
}
