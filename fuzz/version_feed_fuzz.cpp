// The update feed, fetched from the update host. A feed that decodes must
// give an answer the check endpoint can encode, a savings figure that is a
// number, and a signature check that lets none of them pass as signed.

#include <cmath>

#include "common/json.hpp"
#include "fuzz_support.hpp"
#include "updater/signature.hpp"
#include "updater/updater.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vl;
  // A real key: the feed, signature included, is the only input.
  static const char* const publicKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

  updater::VersionInfo info;
  if (!json::decodeFirst(fuzz::text(data, size), info)) return 0;

  auto encoded = json::encode(info);
  VL_FUZZ_CHECK(encoded.has_value(), encoded.error().message());
  updater::VersionInfo again;
  VL_FUZZ_CHECK(json::decode(*encoded, again).has_value(), *encoded);

  // What the check endpoint answers.
  json::Value v;
  v["download_url"] = info.DownloadURL;
  v["release_notes"] = info.ReleaseNotes;
  v["updated_at"] = json::formatRFC3339(info.UpdatedAt);
  v["version"] = info.Version;
  (void)json::encode(v);

  if (info.DeltaUpdate) {
    double saved = info.DeltaUpdate->CalculateSavings();
    VL_FUZZ_CHECK(!std::isnan(saved), *encoded);
  }
  VL_FUZZ_CHECK(!updater::decodeFeed(fuzz::text(data, size), publicKey), info.Signature);
  return 0;
}
