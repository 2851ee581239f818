/*
 * Writes and parses JSON text and converts times to and from RFC 3339. Writer appends to one
 * string; a stack of counters, one for each open object or array, decides commas and indentation,
 * and every value passes through beforeValue first. A non-finite number is remembered and surfaces
 * only in finish. Parsing rests on nlohmann's parser, with its exceptions turned into Error
 * results, while blank input and a byte order mark are answered before it runs.
 */
#include "common/json.hpp"

#include <charconv>
#include <cmath>
#include <ctime>
#include <sstream>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace vl::json {

// ---- Writer ----

void Writer::newline() {
  out_.push_back('\n');
  // Depth is the number of open containers, so the end methods pop their counter before calling
  // this and the closing bracket lines up one level further out.
  out_.append(counts_.size() * 2, ' ');
}

void Writer::beforeValue() {
  // key has already written the comma and line break for this pair, so the value goes right behind
  // the colon.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (counts_.empty()) return;
  // Counts the items of the innermost container: in [1,2] the first value sees 0 and adds no
  // comma, the second sees 1 and does.
  if (counts_.back()++ > 0) out_.push_back(',');
  if (indent_) newline();
}

void Writer::null() {
  beforeValue();
  out_.append("null");
}

void Writer::boolean(bool b) {
  beforeValue();
  out_.append(b ? "true" : "false");
}

void Writer::integer(std::int64_t i) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
}

void Writer::unsignedInteger(std::uint64_t u) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
}

void Writer::number(double d) {
  beforeValue();
  if (!std::isfinite(d)) {
    // The first bad value is the one reported. Writing null keeps the text well formed while the
    // caller goes on; finish then returns the error instead of the text.
    if (!error_) {
      error_ = Error(fmt::format("json: unsupported value: {}",
                                 std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")));
    }
    out_.append("null");
    return;
  }
  out_.append(formatFloat(d));
}

void Writer::string(std::string_view s) {
  beforeValue();
  appendString(out_, s);
}

void Writer::beginObject() {
  beforeValue();
  out_.push_back('{');
  counts_.push_back(0);
}

void Writer::key(std::string_view k) {
  // Needs an open object, as back() on an empty stack is undefined. The pair is counted here, and
  // afterKey_ stops beforeValue from counting it again.
  if (counts_.back()++ > 0) out_.push_back(',');
  if (indent_) newline();
  appendString(out_, k);
  out_.append(indent_ ? ": " : ":");
  afterKey_ = true;
}

void Writer::endObject() {
  int n = counts_.back();
  counts_.pop_back();
  if (indent_ && n > 0) newline();
  out_.push_back('}');
}

void Writer::beginArray() {
  beforeValue();
  out_.push_back('[');
  counts_.push_back(0);
}

void Writer::endArray() {
  int n = counts_.back();
  counts_.pop_back();
  if (indent_ && n > 0) newline();
  out_.push_back(']');
}

Result<std::string> Writer::finish() {
  if (error_) return fail(*error_);
  return std::move(out_);
}

std::string formatFloat(double f) {
  char buf[64];
  double a = std::fabs(f);
  // Values from 1e-6 up to but not including 1e21 are written in plain digits, others with an
  // exponent: 1e20 gives a 1 and twenty zeros, 1e21 gives 1e+21. Zero is excluded so that it stays
  // 0.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, f,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {
    // A one-digit negative exponent loses its leading zero: 1e-07 -> 1e-7.
    std::size_t n = s.size();
    // In 1e-07 the 7 moves over the 0 and the last character is dropped; 1e-10 fails the '0' test
    // and stays.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s[n - 2] = s[n - 1];
      s.pop_back();
    }
  }
  return s;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
std::size_t utf8Len(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n;
  // The lead byte gives the length and the top bits of the code point, and each continuation byte
  // adds six more: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong forms (C0 80 would decode to 0, which fits one byte), surrogates and values
  // past U+10FFFF.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '<':
        case '>':
        case '&':
          out.append("\\u00");
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out.append("\\u00");
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t n = utf8Len(s, i, cp);
    if (n == 0) {
      // An invalid byte becomes one replacement character and the scan moves on by a single byte,
      // so a valid sequence right after it is still read.
      out.append("\\ufffd");
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

// ---- Time ----

Time Time::now() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm = fmt::localtime(t);
  // The UTC offset: the local wall clock read as if it were UTC, minus the
  // instant (tm_gmtoff is not everywhere).
  using namespace std::chrono;
  // tm_year counts from 1900 and tm_mon from 0. A wall clock of 14:00:00 at 12:00:00 UTC gives an
  // offset of 7200 seconds.
  auto wall = sys_days{year{tm.tm_year + 1900} / (tm.tm_mon + 1) / tm.tm_mday} +
              hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
  auto offset = wall - time_point_cast<seconds>(now);
  return fromUtc(time_point_cast<nanoseconds>(now), static_cast<int>(offset.count()));
}

Time Time::fromUtc(std::chrono::sys_time<std::chrono::nanoseconds> tp, int offsetSeconds) {
  Time t;
  t.zero = false;
  t.utc = tp;
  t.offsetSeconds = offsetSeconds;
  return t;
}

std::string formatRFC3339(const Time& t) {
  if (t.zero) return "0001-01-01T00:00:00Z";
  using namespace std::chrono;
  auto local = t.utc + seconds(t.offsetSeconds);
  // floor, unlike a truncating cast, puts an instant before 1970 on its own day, so the time of
  // day left over is not negative.
  auto days = floor<std::chrono::days>(local);
  year_month_day ymd(days);
  auto rest = local - days;
  auto h = duration_cast<hours>(rest);
  rest -= h;
  auto m = duration_cast<minutes>(rest);
  rest -= m;
  auto s = duration_cast<seconds>(rest);
  rest -= s;
  long long ns = duration_cast<nanoseconds>(rest).count();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                h.count(), m.count(), s.count());
  if (ns != 0) {
    // Padded to nine digits so that leading zeros count, then stripped of trailing ones: 120000000
    // ns gives .12, 5000 ns gives .000005.
    std::string frac = fmt::format("{:09}", ns);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (t.offsetSeconds == 0) {
    out += "Z";
  } else {
    // The sign is taken off before dividing: -5400 gives '-', 1 hour and 90 % 60 = 30 minutes, so
    // -01:30.
    int off = t.offsetSeconds;
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

Result<Time> parseRFC3339(std::string_view text) {
  auto bad = [&] { return fail("parsing time \"{}\" as RFC 3339: invalid format", text); };
  auto num = [&](std::size_t pos, std::size_t len, int& out) {
    if (pos + len > text.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      v = v * 10 + (text[i] - '0');
    }
    out = v;
    return true;
  };
  int Y, M, D, h, mi, s;
  // The length test comes before the first direct index, so the fixed positions up to 18 exist in
  // the tests that follow.
  if (!num(0, 4, Y) || text.size() < 19 || text[4] != '-' || !num(5, 2, M) || text[7] != '-' ||
      !num(8, 2, D) || (text[10] != 'T' && text[10] != 't') || !num(11, 2, h) ||
      text[13] != ':' || !num(14, 2, mi) || text[16] != ':' || !num(17, 2, s))
    return bad();
  std::size_t pos = 19;
  long long ns = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are skipped, not rounded. For .5, ns is 5 after one digit, and eight
      // multiplications by ten make it 500000000.
      if (digits < 9) {
        ns = ns * 10 + (text[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return bad();
    for (int i = digits; i < 9; ++i) ns *= 10;
  }
  int offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!num(pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !num(pos + 4, 2, om))
      return bad();
    // +02:00 gives 7200, which is subtracted below to get from the local reading to UTC.
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  using namespace std::chrono;
  year_month_day ymd{year(Y), month(static_cast<unsigned>(M)), day(static_cast<unsigned>(D))};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return bad();
  // Year 1 does not fit 64-bit nanoseconds, so the exact zero time maps to the default Time before
  // the range check can refuse it.
  if (Y == 1 && M == 1 && D == 1 && h == 0 && mi == 0 && s == 0 && ns == 0 && offset == 0)
    return Time{};
  // Signed 64-bit nanoseconds around 1970 reach from September 1677 to April 2262; the whole years
  // inside that span are accepted.
  if (Y < 1678 || Y > 2261) return fail("parsing time \"{}\": year out of range", text);
  auto local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(ns);
  return Time::fromUtc(local - seconds(offset), offset);
}

// ---- Parsing ----

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string cleanMessage(const char* what) {
  std::string m = what;
  if (!m.empty() && m.front() == '[') {
    // nlohmann starts its messages with a tag such as [json.exception.parse_error.101], which is
    // cut off.
    auto close = m.find("] ");
    if (close != std::string::npos) m.erase(0, close + 2);
  }
  return m;
}

bool blank(std::string_view t) {
  return t.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

Result<OrderedValue> parse(std::string_view text) {
  if (text.starts_with(kBom)) return fail("invalid character 'ï' looking for beginning of value");
  if (blank(text)) return fail("unexpected end of JSON input");
  try {
    return OrderedValue::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(cleanMessage(e.what())));
  }
}

Result<OrderedValue> parseFirst(std::string_view text) {
  if (text.starts_with(kBom)) return fail("invalid character 'ï' looking for beginning of value");
  // The eof code lets a caller tell blank input from malformed JSON.
  if (blank(text)) return fail(Error("EOF", ErrorCode::eof));
  try {
    // Stream extraction stops after one value, where OrderedValue::parse would refuse trailing
    // text.
    std::istringstream in{std::string(text)};
    OrderedValue v;
    in >> v;
    return v;
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(cleanMessage(e.what())));
  }
}

namespace detail {

std::string kindName(const OrderedValue& v) {
  switch (v.type()) {
    case OrderedValue::value_t::boolean: return "bool";
    case OrderedValue::value_t::number_integer:
    case OrderedValue::value_t::number_unsigned:
    // A number shows its value too, since the value and not the type may be what did not fit.
    case OrderedValue::value_t::number_float: return "number " + v.dump();
    case OrderedValue::value_t::string: return "string";
    case OrderedValue::value_t::array: return "array";
    case OrderedValue::value_t::object: return "object";
    default: return "null";
  }
}

Error typeError(const OrderedValue& v, std::string_view target, std::string_view field) {
  if (field.empty())
    return Error(fmt::format("json: cannot unmarshal {} into value of type {}", kindName(v), target));
  return Error(fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", kindName(v),
                           field, target));
}

}  // namespace detail
}  // namespace vl::json
