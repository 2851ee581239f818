/*
 * Compares, lowers and trims text byte by byte. The trim functions return views into the caller's
 * characters, so those must outlive the result.
 */
#include "common/text.hpp"

namespace vl {

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFold(s.substr(0, prefix.size()), prefix);
}

std::string_view trimLeft(std::string_view s, std::string_view chars) {
  auto first = s.find_first_not_of(chars);
  return first == std::string_view::npos ? std::string_view() : s.substr(first);
}

std::string_view trim(std::string_view s, std::string_view chars) {
  s = trimLeft(s, chars);
  auto last = s.find_last_not_of(chars);
  // For " ab " the left trim leaves "ab ", last is 1 and the first two bytes are kept.
  return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
}

}  // namespace vl
