/*
 * Reads and writes HTTP dates, keeps the case-insensitive header list and builds the plain-text
 * error answer. Date parsing splits the text on spaces, picks one of three layouts by the number
 * and shape of the fields, and hands the pieces to small helpers that return nullopt on bad input,
 * so one bad piece fails the whole date. The header operations scan one shared vector, where
 * duplicates stay until a set or an erase drops them.
 */
#include "http/server/message.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/text.hpp"

namespace vl::httpd {

namespace {

constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::optional<int> parseInt(std::string_view s) {
  auto v = parseInteger<int>(s);
  if (!v || *v < 0) return std::nullopt;
  return v;
}

std::optional<int> parseMonth(std::string_view s) {
  for (std::size_t i = 0; i < kMonths.size(); ++i)
    if (s == kMonths[i]) return static_cast<int>(i) + 1;
  return std::nullopt;
}

// "HH:MM:SS"
std::optional<std::chrono::seconds> parseClock(std::string_view s) {
  // The length and both colons are checked first, which keeps the substr calls in range. A second
  // of 60 passes, as for a leap second, so 23:59:60 yields 86400 seconds, the following midnight.
  if (s.size() != 8 || s[2] != ':' || s[5] != ':') return std::nullopt;
  auto h = parseInt(s.substr(0, 2)), m = parseInt(s.substr(3, 2)), sec = parseInt(s.substr(6, 2));
  if (!h || !m || !sec || *h > 23 || *m > 59 || *sec > 60) return std::nullopt;
  return std::chrono::hours(*h) + std::chrono::minutes(*m) + std::chrono::seconds(*sec);
}

std::vector<std::string_view> fieldsOf(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    // Runs of spaces yield no empty field; parseHTTPDate relies on that when it calls back() on
    // the first one.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::optional<std::chrono::sys_seconds> makeTime(int year, int month, int day,
                                                 std::chrono::seconds tod) {
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // Catches days that the month lacks, such as 30 Feb, which the checks on the text do not see.
  if (!ymd.ok()) return std::nullopt;
  return sys_days(ymd) + tod;
}

}  // namespace

std::string formatHTTPDate(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rounds toward earlier times, before 1970 too, so half a second before the epoch prints
  // as 23:59:59 on 31 Dec 1969 and the time of day stays non-negative.
  auto secs = floor<seconds>(t);
  auto dp = floor<days>(secs);
  year_month_day ymd{dp};
  hh_mm_ss hms{secs - dp};
  weekday wd{dp};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[wd.c_encoding()],
                     static_cast<unsigned>(ymd.day()),
                     kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::optional<std::chrono::sys_seconds> parseHTTPDate(std::string_view s) {
  auto f = fieldsOf(s);
  if (f.size() == 6 && f[0].size() == 4 && f[0].back() == ',' && f[5] == "GMT") {
    // Sun, 06 Nov 1994 08:49:37 GMT
    auto day = parseInt(f[1]);
    auto month = parseMonth(f[2]);
    auto year = f[3].size() == 4 ? parseInt(f[3]) : std::nullopt;
    auto tod = parseClock(f[4]);
    if (f[1].size() != 2 || !day || !month || !year || !tod) return std::nullopt;
    return makeTime(*year, *month, *day, *tod);
  }
  if (f.size() == 4 && f[0].back() == ',' && f[3] == "GMT") {
    // Sunday, 06-Nov-94 08:49:37 GMT
    std::string_view d = f[1];
    if (d.size() != 9 || d[2] != '-' || d[6] != '-') return std::nullopt;
    auto day = parseInt(d.substr(0, 2));
    auto month = parseMonth(d.substr(3, 3));
    auto yy = parseInt(d.substr(7, 2));
    auto tod = parseClock(f[2]);
    if (!day || !month || !yy || !tod) return std::nullopt;
    // Two-digit years turn at 69: 94 gives 1994, 68 gives 2068 and 69 gives 1969.
    int year = *yy < 69 ? 2000 + *yy : 1900 + *yy;
    return makeTime(year, *month, *day, *tod);
  }
  // This form pads a one-digit day with a second space, which fieldsOf swallows, so the count is
  // still five. It names no zone and is taken as UTC.
  if (f.size() == 5) {
    // Sun Nov  6 08:49:37 1994
    auto month = parseMonth(f[1]);
    auto day = f[2].size() <= 2 ? parseInt(f[2]) : std::nullopt;
    auto tod = parseClock(f[3]);
    auto year = f[4].size() == 4 ? parseInt(f[4]) : std::nullopt;
    if (f[0].size() != 3 || !month || !day || !tod || !year) return std::nullopt;
    return makeTime(*year, *month, *day, *tod);
  }
  return std::nullopt;
}

std::string Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (equalFold(k, name)) return v;
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return equalFold(f.first, name); });
}

void Headers::set(std::string_view name, std::string value) {
  // Dropping the old values first means that the new field lands at the end of the list, not in
  // the place of the old one.
  erase(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equalFold(f.first, name); });
}

std::uint64_t Response::bodySize() const {
  if (parts.empty()) return body.size();
  std::uint64_t n = 0;
  for (const auto& p : parts) n += p.size();
  return n;
}

void writeError(Response& res, int status, std::string_view message) {
  res.status = status;
  // responseHead keeps a Content-Length that is already set, so one left from an abandoned answer
  // would misstate the length of this body.
  res.headers.erase("Content-Length");
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.headers.set("X-Content-Type-Options", "nosniff");
  // Leftover parts would take precedence over body and hide the message.
  res.parts.clear();
  res.body.assign(message);
  res.body.push_back('\n');
}

}  // namespace vl::httpd
