// The manifest file, read by both of its views. A manifest that loads must
// also encode (the full view is served back by the API), and what it
// encodes to must load to the same document.

#include "download/manager.hpp"
#include "fuzz_support.hpp"
#include "manifest/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vl;
  static const auto path = fuzz::scratchDir() / "manifest.json";
  static const auto again = fuzz::scratchDir() / "manifest-again.json";
  fuzz::writeFile(path, fuzz::text(data, size));

  (void)download::loadManifest(path);

  auto full = manifest::Load(path);
  if (!full) return 0;
  auto encoded = json::encodeIndent(*full);
  VL_FUZZ_CHECK(encoded.has_value(), encoded.error().message());
  fuzz::writeFile(again, *encoded);
  auto reloaded = manifest::Load(again);
  VL_FUZZ_CHECK(reloaded.has_value(), reloaded.error().message());
  auto reencoded = json::encodeIndent(*reloaded);
  VL_FUZZ_CHECK(reencoded.has_value() && *reencoded == *encoded, *encoded);
  return 0;
}
