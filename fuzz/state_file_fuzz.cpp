// The state file: whatever it holds, loading never fails the process, and
// the state it yields survives a save and a second load unchanged.

#include "download/manager.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vl;
  static const auto path = fuzz::scratchDir() / "state.json";
  fuzz::writeFile(path, fuzz::text(data, size));

  download::StateFile first(path);
  first.load();
  auto loaded = first.copyAll();
  if (loaded.empty()) return 0;

  auto saved = first.save();
  VL_FUZZ_CHECK(saved.has_value(), saved.error().message());
  download::StateFile second(path);
  second.load();
  VL_FUZZ_CHECK(second.copyAll() == loaded, "state changed across a save");
  return 0;
}
