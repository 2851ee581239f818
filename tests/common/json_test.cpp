/*
 * Pins down the JSON text that is written and the input that is accepted. Structs list their keys
 * and members in jsonFields(), and encode and decode both walk that list, so one declaration
 * serves both directions. Ad hoc values, number, string and time formatting are checked on their
 * own. Decoding fills an existing object: keys that are absent leave their members alone, which
 * several tests use by reading twice into one record.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vl::json {
namespace {

struct Inner {
  std::string En;
  std::string Zh;
  // Pairs each key with a pointer to its member, so the key in the text need not be spelled like
  // the member.
  static constexpr auto jsonFields() {
    return std::tuple{field("en", &Inner::En), field("zh", &Inner::Zh)};
  }
};

// One member for each kind of value the tests need. An optional without a value is written as
// null, which keeps "absent" apart from "empty".
struct Rec {
  std::string Name;
  std::int64_t Size = 0;
  double Speed = 0;
  bool Flag = false;
  std::optional<std::vector<std::string>> Tags;
  std::optional<std::map<std::string, std::string>> Headers;
  std::optional<Inner> Patch;
  Inner Title;
  std::string Error;
  static constexpr auto jsonFields() {
    // The order here is the order in the output. The `true` on the last field leaves its key out
    // while the string is empty; the other fields are written even then.
    return std::tuple{field("name", &Rec::Name),       field("size", &Rec::Size),
                      field("speed_bps", &Rec::Speed), field("flag", &Rec::Flag),
                      field("tags", &Rec::Tags),       field("headers", &Rec::Headers),
                      field("patch", &Rec::Patch),     field("title", &Rec::Title),
                      field("error", &Rec::Error, true)};
  }
};

TEST(JsonFloat, ShortestFormWithGoStyleExponents) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {100, "100"},        {0.5, "0.5"},         {0, "0"},
      {-0.0, "-0"},        {1e21, "1e+21"},      {1e20, "100000000000000000000"},
      {1e-6, "0.000001"},  {1e-7, "1e-7"},       {1.5e-10, "1.5e-10"},
      {123.456, "123.456"}, {0.1 + 0.2, "0.30000000000000004"}, {-2.5e300, "-2.5e+300"},
      {33.333333333333336, "33.333333333333336"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatFloat(c.in), c.out) << c.in;
}

TEST(JsonString, EscapesLikeTheWireFormat) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"h\xc3\xa9", "\"h\xc3\xa9\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonEncode, RecordKeepsDeclaredOrderAndNullsAbsentValues) {
  Rec r;
  r.Name = "x";
  r.Size = 3;
  r.Speed = 2.5;
  auto s = encode(r);
  ASSERT_TRUE(s);
  // "error" is missing here, yet the empty strings inside "title" are written: only the marked
  // field is left out.
  EXPECT_EQ(*s,
            R"({"name":"x","size":3,"speed_bps":2.5,"flag":false,"tags":null,"headers":null,)"
            R"("patch":null,"title":{"en":"","zh":""}})");
  // An empty list that is present gives [], not null. The headers are inserted as b, a and come
  // out sorted, because std::map orders its keys.
  r.Tags = std::vector<std::string>{};
  r.Headers = std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}};
  r.Error = "boom";
  s = encode(r);
  ASSERT_TRUE(s);
  EXPECT_NE(s->find(R"("tags":[],"headers":{"a":"1","b":"2"})"), std::string::npos) << *s;
  EXPECT_TRUE(s->ends_with(R"("error":"boom"})")) << *s;
}

TEST(JsonEncode, AdHocObjectsSortKeysByByte) {
  // Capitals sort before small letters by byte value, so "Zeta" comes first. The inner {1, 2} is
  // not made of key and value pairs and becomes an array. 1.0 is written as 1.
  Value v = {{"status", "ok"}, {"Zeta", 1}, {"alpha", true}, {"b", 1.0}, {"list", {1, 2}}};
  auto s = encode(v);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, R"({"Zeta":1,"alpha":true,"b":1,"list":[1,2],"status":"ok"})");
}

TEST(JsonEncode, IndentedFormForFiles) {
  // An empty object or array stays on one line even in the indented form.
  std::map<std::string, std::map<std::string, int>> m{{"resources", {}}};
  EXPECT_EQ(*encodeIndent(m), "{\n  \"resources\": {}\n}");
  m["resources"]["a"] = 1;
  m["resources"]["B"] = 2;
  EXPECT_EQ(*encodeIndent(m), "{\n  \"resources\": {\n    \"B\": 2,\n    \"a\": 1\n  }\n}");
  EXPECT_EQ(*encodeIndent(std::vector<int>{}), "[]");
  EXPECT_EQ(*encodeIndent(std::vector<int>{1, 2}), "[\n  1,\n  2\n]");
}

TEST(JsonEncode, NonFiniteFloatFailsTheWholeEncoding) {
  // The first element is fine, but the caller gets only an error and no partial text.
  auto s = encode(std::vector<double>{1, std::numeric_limits<double>::infinity()});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "json: unsupported value: +Inf");
}

TEST(JsonTime, Rfc3339WithTrimmedFraction) {
  using namespace std::chrono;
  // A default Time is the first moment of year 1, not the Unix epoch.
  EXPECT_EQ(formatRFC3339(Time{}), "0001-01-01T00:00:00Z");
  auto tp = sys_days(year(2024) / 3 / 5) + hours(7) + minutes(8) + seconds(9);
  EXPECT_EQ(formatRFC3339(Time::fromUtc(tp)), "2024-03-05T07:08:09Z");
  EXPECT_EQ(formatRFC3339(Time::fromUtc(tp + milliseconds(120))), "2024-03-05T07:08:09.12Z");
  // The second argument is the zone offset in seconds. The instant stays the same and the clock
  // time shifts: 07:08:09 at +3600 reads 08:08:09.
  EXPECT_EQ(formatRFC3339(Time::fromUtc(tp + nanoseconds(1), 3600)),
            "2024-03-05T08:08:09.000000001+01:00");
  // -5 * 3600 - 1800 is -19800 s, or -05:30, so 07:08:09 becomes 01:38:09.
  EXPECT_EQ(formatRFC3339(Time::fromUtc(tp, -5 * 3600 - 1800)), "2024-03-05T01:38:09-05:30");
  // Parsing must keep the offset and the fraction, or the text would not come back unchanged.
  for (const char* s : {"0001-01-01T00:00:00Z", "2024-03-05T08:08:09.000000001+01:00",
                        "2024-03-05T07:08:09.12Z"}) {
    auto t = parseRFC3339(s);
    ASSERT_TRUE(t) << s;
    EXPECT_EQ(formatRFC3339(*t), s);
  }
  // The "T" between date and time and the zone at the end are both required.
  EXPECT_FALSE(parseRFC3339("2024-03-05 07:08:09Z"));
  EXPECT_FALSE(parseRFC3339("2024-03-05T07:08:09"));
}

TEST(JsonDecode, MatchesKeysExactlyThenWithoutCase) {
  Rec r;
  r.Name = "keep";
  // "SIZE" and "Speed_Bps" match no key exactly and fall back to the comparison without case.
  // Unknown keys are skipped whatever their value is, also inside "title" below.
  ASSERT_TRUE(decode(R"({"SIZE": 7, "Speed_Bps": 1, "unknown": {"x": 1}, "name": null})", r));
  EXPECT_EQ(r.Size, 7);
  EXPECT_EQ(r.Speed, 1.0);
  EXPECT_EQ(r.Name, "keep");  // null leaves the field as it was
  ASSERT_TRUE(decode(R"({"title": {"en": "E", "ZH": "Z", "ja": 5}})", r));
  EXPECT_EQ(r.Title.En, "E");
  EXPECT_EQ(r.Title.Zh, "Z");
}

TEST(JsonDecode, WrongTypesFailTheWholeRead) {
  const char* bad[] = {
      R"({"size": "3"})",        R"({"size": 1.5})",       R"({"size": 1e3})",
      R"({"size": 1.0})",        R"({"size": 9223372036854775808})",
      R"({"flag": 1})",          R"({"name": 5})",         R"({"title": "x"})",
      R"({"tags": "x"})",        R"({"tags": [1]})",       R"({"headers": {"a": 1}})",
      R"([1])",                  R"("x")",
  };
  for (const char* text : bad) {
    Rec r;
    auto res = decode(text, r);
    EXPECT_FALSE(res) << text;
    if (!res) {
      EXPECT_NE(res.error().message().find("json: cannot unmarshal"), std::string::npos);
    }
  }
  Rec r;
  // The smallest 64-bit value still fits, and a floating-point member accepts a number without a
  // fraction.
  EXPECT_TRUE(decode(R"({"size": -9223372036854775808, "speed_bps": 3})", r));
  EXPECT_EQ(r.Size, std::numeric_limits<std::int64_t>::min());
}

TEST(JsonDecode, SyntaxBomAndTrailingData) {
  Rec r;
  EXPECT_FALSE(decode("{", r));
  EXPECT_FALSE(decode("", r));
  // A byte order mark is not skipped. Its first byte, 0xEF, is reported as the character with that
  // code, "ï".
  auto bom = decode("\xEF\xBB\xBF{}", r);
  ASSERT_FALSE(bom);
  EXPECT_EQ(bom.error().message(), "invalid character 'ï' looking for beginning of value");
  // decode() takes the whole text as one value: white space around it is fine, a second value is
  // not.
  EXPECT_FALSE(decode(R"({} {})", r));
  EXPECT_TRUE(decode(" {}\n", r));
  // Request bodies: only the first value is read.
  EXPECT_TRUE(decodeFirst(R"({"size": 4} trailing garbage)", r));
  EXPECT_EQ(r.Size, 4);
  auto empty = decodeFirst("", r);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "EOF");
  EXPECT_FALSE(decodeFirst("\xEF\xBB\xBF{}", r));
}

TEST(JsonDecode, OptionalsAndMapsReplaceElements) {
  Rec r;
  // An empty array sets the optional to an empty list, which differs from leaving it without a
  // value.
  ASSERT_TRUE(decode(R"({"tags": [], "patch": {"en": "p"}, "headers": {"k": "v"}})", r));
  ASSERT_TRUE(r.Tags);
  EXPECT_TRUE(r.Tags->empty());
  ASSERT_TRUE(r.Patch);
  EXPECT_EQ(r.Patch->En, "p");
  EXPECT_EQ(r.Headers->at("k"), "v");
  ASSERT_TRUE(decode(R"({"tags": ["a", "b"]})", r));
  EXPECT_EQ(r.Tags->size(), 2u);
}

}  // namespace
}  // namespace vl::json
