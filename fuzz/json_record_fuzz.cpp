// The JSON record decoder behind every file and request body. A text that
// decodes must encode, and its encoding must decode to the same record:
// otherwise a saved file or an API answer would not read back.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace vl;

struct Inner {
  std::string Name;
  std::optional<std::vector<std::int64_t>> Numbers;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("name", &Inner::Name), json::field("numbers", &Inner::Numbers)};
  }
};

// One field of every kind the records of this program use.
struct Everything {
  bool Flag = false;
  std::int64_t Big = 0;
  int Small = 0;
  std::uint64_t Unsigned = 0;
  double Real = 0;
  std::string Text;
  json::Time When;
  std::optional<std::string> Maybe;
  std::vector<std::string> List;
  std::map<std::string, double> Table;
  std::optional<std::map<std::string, Inner>> Nested;
  Inner One;
  json::OrderedValue Anything;
  std::string Omitted;
  static constexpr auto jsonFields() {
    using json::field;
    return std::tuple{field("flag", &Everything::Flag),       field("big", &Everything::Big),
                      field("small", &Everything::Small),     field("unsigned", &Everything::Unsigned),
                      field("real", &Everything::Real),       field("text", &Everything::Text),
                      field("when", &Everything::When),       field("maybe", &Everything::Maybe),
                      field("list", &Everything::List),       field("table", &Everything::Table),
                      field("nested", &Everything::Nested),   field("one", &Everything::One),
                      field("anything", &Everything::Anything),
                      field("omitted", &Everything::Omitted, true)};
  }
};

// Negative zero is written "-0", which reads back as the integer 0: the
// sign is the one thing a round trip may lose.
void clearNegativeZero(double& d) {
  if (d == 0) d = 0;
}
void clearNegativeZero(json::OrderedValue& v) {
  if (v.is_number_float() && v.get<double>() == 0) v = 0.0;
  if (v.is_structured())
    for (auto& e : v) clearNegativeZero(e);
}
void clearNegativeZero(Everything& e) {
  clearNegativeZero(e.Real);
  for (auto& [k, d] : e.Table) clearNegativeZero(d);
  clearNegativeZero(e.Anything);
}
void clearNegativeZero(std::vector<std::string>&) {}

template <class T>
void roundTrip(std::string_view text) {
  T first;
  if (!json::decode(text, first)) return;
  clearNegativeZero(first);
  auto encoded = json::encode(first);
  if (!encoded) return;  // a value JSON cannot carry; the writer refused it
  T second;
  auto again = json::decode(*encoded, second);
  VL_FUZZ_CHECK(again.has_value(), *encoded + "\n" + again.error().message());
  auto reencoded = json::encode(second);
  VL_FUZZ_CHECK(reencoded.has_value() && *reencoded == *encoded,
                *encoded + "\n" + reencoded.value_or("(failed)"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::text(data, size);
  roundTrip<Everything>(text);
  roundTrip<json::OrderedValue>(text);
  roundTrip<std::vector<std::string>>(text);

  // Request bodies: only the first value is read, the rest is ignored.
  Everything body;
  (void)json::decodeFirst(text, body);

  // Times read back to the same instant and zone.
  if (auto t = json::parseRFC3339(text)) {
    auto formatted = json::formatRFC3339(*t);
    auto back = json::parseRFC3339(formatted);
    VL_FUZZ_CHECK(back.has_value() && *back == *t, formatted);
  }
  return 0;
}
