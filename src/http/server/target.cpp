/*
 * Turns a raw request target into path and query, and converts paths between their percent-encoded
 * and plain forms. parseTarget() cuts the fragment and any scheme and host, splits at the first
 * "?" and decodes the path through unescapePath(). The query is left encoded for its reader.
 */
#include "http/server/target.hpp"

#include "common/text.hpp"

namespace vl::httpd {

namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace

bool parseTarget(Request& req) {
  std::string_view t = req.target;
  if (auto hash = t.find('#'); hash != std::string_view::npos) t = t.substr(0, hash);
  if (startsWithFold(t, "http://") || startsWithFold(t, "https://")) {
    t.remove_prefix(t.find("//") + 2);
    auto slash = t.find_first_of("/?");
    if (slash == std::string_view::npos) {
      t = "/";
    } else if (t[slash] == '?') {
      req.rawPath = "/";
      req.rawQuery = std::string(t.substr(slash + 1));
      // Both fields are set, so the empty view skips the split below.
      t = {};
    } else {
      t = t.substr(slash);
    }
  } else if (t.empty() || t.front() != '/') {
    return false;
  }
  if (!t.empty()) {
    auto q = t.find('?');
    req.rawPath = std::string(t.substr(0, q));
    if (q != std::string_view::npos) req.rawQuery = std::string(t.substr(q + 1));
  }
  // Decoding comes after the split, so an escaped "%3F" stays part of the path.
  auto decoded = unescapePath(req.rawPath);
  if (!decoded) return false;
  req.path = std::move(*decoded);
  return true;
}

Result<std::string> unescapePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))
      return fail("invalid URL escape \"{}\"", s.substr(i, std::min<std::size_t>(3, s.size() - i)));
    out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
    // Skipping both digits keeps decoding to one pass: "%2541" becomes "%41", not "A".
    i += 2;
  }
  return out;
}

std::string escapePath(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that a byte above 127 gives a valid index into kHex: 0xC3 becomes "%C3".
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace vl::httpd
