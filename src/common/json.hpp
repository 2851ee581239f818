/*
 * Converts C++ values to JSON text and back, choosing a branch from the static type at compile
 * time. encode lets write walk the value recursively into a Writer and takes the text or the first
 * error from finish. decode goes the other way: the text becomes an OrderedValue tree, which
 * detail::read copies into the target. Both directions use the tuple from jsonFields, so one field
 * list serves reading and writing. Writer does not check the order of calls: inside an object a
 * key must precede each value, and each begin needs its matching end.
 */
#pragma once

// JSON with a fixed output form: records keep their declared key order,
// maps and ad-hoc objects are written with keys in ascending byte order,
// "<", ">" and "&" are escaped, floats take the shortest form that reads
// back. Decoding into records matches keys exactly, else without regard to
// case, ignores unknown keys, lets null leave a field unchanged and fails
// the whole read on a value of the wrong type.

#include <array>
#include <chrono>
#include <filesystem>
#include <limits>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/text.hpp"
#include "sys/text.hpp"

namespace vl::json {

using Value = nlohmann::json;             // ad-hoc object: keys sorted
using OrderedValue = nlohmann::ordered_json;  // parsed document order

// ---- Records ----

template <class C, class M>
struct Field {
  // A view, not a copy: the text must outlive the Field, as a string literal does.
  std::string_view name;
  M C::*member;
  // Affects writing only; readRecord does not look at it.
  bool omitEmpty;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member, bool omitEmpty = false) {
  return Field<C, M>{name, member, omitEmpty};
}

// A record type declares `static constexpr auto jsonFields()` returning a
// tuple of fields in declared order.
template <class T>
concept Record = requires { T::jsonFields(); };

// ---- Time ----

// A point in time with its zone offset; the default value is the zero time
// (0001-01-01T00:00:00Z).
struct Time {
  // Kept apart from utc because year 1 is out of reach of 64-bit nanoseconds; while set,
  // formatRFC3339 ignores the other two fields.
  bool zero = true;
  std::chrono::sys_time<std::chrono::nanoseconds> utc{};
  // Shifts the displayed time, not the instant. The defaulted comparison includes it, so one
  // instant at two offsets compares unequal.
  int offsetSeconds = 0;

  static Time now();  // local time
  static Time fromUtc(std::chrono::sys_time<std::chrono::nanoseconds> tp, int offsetSeconds = 0);
  bool operator==(const Time&) const = default;
};

std::string formatRFC3339(const Time& t);
Result<Time> parseRFC3339(std::string_view text);

// ---- Writer ----

class Writer {
 public:
  explicit Writer(bool indent = false) : indent_(indent) {}

  void null();
  void boolean(bool b);
  void integer(std::int64_t i);
  void unsignedInteger(std::uint64_t u);
  void number(double d);  // non-finite values make the whole encoding fail
  void string(std::string_view s);
  void beginObject();
  void key(std::string_view k);
  void endObject();
  void beginArray();
  void endArray();

  // Call it last and once: the text is moved out.
  Result<std::string> finish();

 private:
  void beforeValue();
  void newline();

  bool indent_;
  bool afterKey_ = false;
  std::string out_;
  // Items written so far in each open object or array, innermost last.
  std::vector<int> counts_;
  std::optional<Error> error_;
};

std::string formatFloat(double f);            // finite values only
void appendString(std::string& out, std::string_view s);  // quoted and escaped

// ---- Encoding ----

namespace detail {
template <class T> struct isOptional : std::false_type {};
template <class T> struct isOptional<std::optional<T>> : std::true_type {};
template <class T> struct isVector : std::false_type {};
template <class T, class A> struct isVector<std::vector<T, A>> : std::true_type {};
// A map qualifies only when its key is std::string, because JSON object keys are strings.
template <class T> struct isStringMap : std::false_type {};
template <class V, class C, class A>
struct isStringMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class T> struct isBasicJson : std::false_type {};
template <> struct isBasicJson<Value> : std::true_type {};
template <> struct isBasicJson<OrderedValue> : std::true_type {};
// Depends on the template argument, so the static_assert fires only when an unsupported type is
// instantiated.
template <class> inline constexpr bool alwaysFalse = false;

// Object keys come in the iteration order of J: sorted for Value, insertion order for
// OrderedValue. Binary and discarded values are written as null.
template <class J>
void writeBasicJson(Writer& w, const J& v) {
  switch (v.type()) {
    case J::value_t::null:
    case J::value_t::discarded: w.null(); break;
    case J::value_t::boolean: w.boolean(v.template get<bool>()); break;
    case J::value_t::number_integer: w.integer(v.template get<std::int64_t>()); break;
    case J::value_t::number_unsigned: w.unsignedInteger(v.template get<std::uint64_t>()); break;
    case J::value_t::number_float: w.number(v.template get<double>()); break;
    case J::value_t::string: w.string(v.template get_ref<const std::string&>()); break;
    case J::value_t::array:
      w.beginArray();
      for (const auto& e : v) writeBasicJson(w, e);
      w.endArray();
      break;
    case J::value_t::object:
      w.beginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.key(it.key());
        writeBasicJson(w, it.value());
      }
      w.endObject();
      break;
    case J::value_t::binary: w.null(); break;
  }
}

// Decides what omitEmpty leaves out: false, zero, empty text, empty containers and optionals
// without a value. An optional holding 0 is kept, and so are Time, records and ad-hoc JSON,
// whatever they hold.
template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::filesystem::path>) return v.empty();
  else if constexpr (isOptional<T>::value) return !v.has_value();
  else if constexpr (isVector<T>::value || isStringMap<T>::value) return v.empty();
  else return false;
}
}  // namespace detail

template <class T>
void write(Writer& w, const T& v) {
  using namespace detail;
  // bool is an integral type too, so it is tested first; otherwise true would be written as 1.
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.integer(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    w.unsignedInteger(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    w.number(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.string(std::string_view(v));
  } else if constexpr (std::is_same_v<T, Time>) {
    w.string(formatRFC3339(v));
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    w.string(sys::fromPath(v));
  } else if constexpr (isOptional<T>::value) {
    // An empty optional is null here; inside a record, omitEmpty can drop the key before this is
    // reached.
    if (v) write(w, *v);
    else w.null();
  } else if constexpr (isVector<T>::value) {
    w.beginArray();
    for (const auto& e : v) write(w, e);
    w.endArray();
  } else if constexpr (isStringMap<T>::value) {
    w.beginObject();
    for (const auto& [k, e] : v) {
      w.key(k);
      write(w, e);
    }
    w.endObject();
  } else if constexpr (isBasicJson<T>::value) {
    writeBasicJson(w, v);
  } else if constexpr (Record<T>) {
    w.beginObject();
    // The comma fold calls the lambda once per field from left to right, which gives the declared
    // order; the return inside skips one field, not the rest.
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& m = v.*(f.member);
                if (f.omitEmpty && isEmpty(m)) return;
                w.key(f.name);
                write(w, m);
              }(),
              ...);
        },
        T::jsonFields());
    w.endObject();
  } else {
    static_assert(alwaysFalse<T>, "type has no JSON form");
  }
}

// Compact form: one line, no trailing line feed.
template <class T>
Result<std::string> encode(const T& v) {
  Writer w(false);
  write(w, v);
  return w.finish();
}

// Indented form for files: two spaces per level, {} for an empty map.
template <class T>
Result<std::string> encodeIndent(const T& v) {
  Writer w(true);
  write(w, v);
  return w.finish();
}

// ---- Decoding ----

// Parses the whole text as one JSON value (only white space may follow).
Result<OrderedValue> parse(std::string_view text);
// Parses the first JSON value of the text; what follows it is not read.
Result<OrderedValue> parseFirst(std::string_view text);

namespace detail {
std::string kindName(const OrderedValue& v);
Error typeError(const OrderedValue& v, std::string_view target, std::string_view field);

// Names the target in error messages by kind, not by C++ width: an int8_t that refuses 300 is
// reported as int64. An optional reports the type it holds.
template <class T>
std::string_view typeName() {
  using namespace std::literals;
  if constexpr (std::is_same_v<T, bool>) return "bool"sv;
  else if constexpr (std::is_integral_v<T>) return "int64"sv;
  else if constexpr (std::is_floating_point_v<T>) return "float64"sv;
  else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::filesystem::path>) return "string"sv;
  else if constexpr (std::is_same_v<T, Time>) return "time"sv;
  else if constexpr (isOptional<T>::value) return typeName<typename T::value_type>();
  else if constexpr (isVector<T>::value) return "array"sv;
  else return "object"sv;
}

template <class T>
Result<void> read(const OrderedValue& v, T& out, std::string_view field);

// Loops over the keys of the document, not over the fields, so a field without a key is not
// touched. When two keys match one field, as Name and name can, the later one is applied last. The
// first error ends the loop, and fields read before it stay changed.
template <class T>
Result<void> readRecord(const OrderedValue& v, T& out) {
  constexpr auto fields = T::jsonFields();
  constexpr std::size_t n = std::tuple_size_v<decltype(fields)>;
  std::array<std::string_view, n> names;
  std::apply([&](const auto&... f) { names = {f.name...}; }, fields);
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    std::size_t idx = n;
    // All names are tried exactly before one is tried without case, so fields that differ only in
    // case each get their own key. idx == n means no match yet.
    for (std::size_t i = 0; i < n && idx == n; ++i)
      if (names[i] == k) idx = i;
    for (std::size_t i = 0; i < n && idx == n; ++i)
      if (equalFold(names[i], k)) idx = i;
    if (idx == n || it.value().is_null()) continue;
    Result<void> r;
    std::size_t i = 0;
    // Turns the runtime index into a member access: i counts up over the fields and read runs just
    // where it equals idx. With idx 1 of three fields, the second is read.
    std::apply(
        [&](const auto&... f) {
          ((i++ == idx ? (void)(r = read(it.value(), out.*(f.member), f.name)) : (void)0), ...);
        },
        fields);
    if (!r) return r;
  }
  return {};
}

// field serves messages only: elements of arrays and maps report the field that holds them, while
// members of a nested record report their own names.
template <class T>
Result<void> read(const OrderedValue& v, T& out, std::string_view field) {
  if (v.is_null()) return {};  // null leaves the value as it was
  if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return fail(typeError(v, typeName<T>(), field));
    out = v.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    // is_number_integer is also true for unsigned values, so this test comes first. 200 for an
    // int8_t exceeds 127 and is an error, not a wrapped value. A literal such as 1.0 is stored as
    // a float and refused.
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return fail(typeError(v, typeName<T>(), field));
      out = static_cast<T>(u);
    } else if (v.is_number_integer()) {
      auto s = v.get<std::int64_t>();
      // The s > 0 test keeps negative values out of the unsigned cast, where -1 would turn into a
      // huge number. For an unsigned T the minimum is 0, so the first test refuses -1.
      if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          (s > 0 && static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
        return fail(typeError(v, typeName<T>(), field));
      out = static_cast<T>(s);
    } else {
      return fail(typeError(v, typeName<T>(), field));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return fail(typeError(v, typeName<T>(), field));
    out = v.get<double>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return fail(typeError(v, typeName<T>(), field));
    out = v.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    if (!v.is_string()) return fail(typeError(v, typeName<T>(), field));
    out = sys::toPath(v.get_ref<const std::string&>());
  } else if constexpr (std::is_same_v<T, Time>) {
    if (!v.is_string()) return fail(typeError(v, typeName<T>(), field));
    auto t = parseRFC3339(v.get_ref<const std::string&>());
    if (!t) return fail(t.error());
    out = *t;
  } else if constexpr (isOptional<T>::value) {
    // read needs an object to fill; it stays behind if that read then fails. A null returned
    // earlier, so it does not clear an optional that holds a value.
    if (!out) out.emplace();
    return read(v, *out, field);
  } else if constexpr (isVector<T>::value) {
    if (!v.is_array()) return fail(typeError(v, typeName<T>(), field));
    // Built aside and moved in at the end, so a failure leaves out as it was. A null element keeps
    // the default of item: [1,null] gives 1 and 0 for integers.
    T fresh;
    fresh.reserve(v.size());
    for (const auto& e : v) {
      typename T::value_type item{};
      if (auto r = read(e, item, field); !r) return r;
      fresh.push_back(std::move(item));
    }
    out = std::move(fresh);
  } else if constexpr (isStringMap<T>::value) {
    if (!v.is_object()) return fail(typeError(v, typeName<T>(), field));
    for (auto it = v.begin(); it != v.end(); ++it) {
      // Unlike arrays, maps merge: keys already in out and absent from the text remain. A key
      // present in both gets a fresh item that replaces the old one whole.
      typename T::mapped_type item{};
      if (auto r = read(it.value(), item, field); !r) return r;
      out[it.key()] = std::move(item);
    }
  } else if constexpr (isBasicJson<T>::value) {
    // Assigning to a Value turns document order into sorted keys.
    out = v;
  } else if constexpr (Record<T>) {
    if (!v.is_object()) return fail(typeError(v, typeName<T>(), field));
    return readRecord(v, out);
  } else {
    static_assert(alwaysFalse<T>, "type has no JSON form");
  }
  return {};
}
}  // namespace detail

// Decodes into `out`, which keeps the values of keys the text lacks.
template <class T>
Result<void> decodeValue(const OrderedValue& v, T& out) {
  // The empty field name selects the form of typeError that names no field.
  return detail::read(v, out, "");
}

// The whole text must be one JSON value.
template <class T>
Result<void> decode(std::string_view text, T& out) {
  auto v = parse(text);
  if (!v) return fail(v.error());
  return decodeValue(*v, out);
}

// Only the first JSON value of the text is read (request bodies).
template <class T>
Result<void> decodeFirst(std::string_view text, T& out) {
  auto v = parseFirst(text);
  if (!v) return fail(v.error());
  return decodeValue(*v, out);
}

}  // namespace vl::json
