#pragma once

// ASCII text helpers for protocol fields and settings: no locale, no UTF-8.

#include <charconv>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>

namespace vl {

constexpr char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A copy with A-Z lowered; other bytes unchanged.
std::string asciiLower(std::string_view s);

// Equal after ASCII case folding.
bool equalFold(std::string_view a, std::string_view b);
bool startsWithFold(std::string_view s, std::string_view prefix);

// Without the leading and trailing bytes found in `chars`.
std::string_view trim(std::string_view s, std::string_view chars = " \t");
std::string_view trimLeft(std::string_view s, std::string_view chars = " \t");

// The whole of `s` as a decimal integer of type T: digits only, with a
// leading '-' for signed types; nothing else, no overflow.
template <std::integral T>
std::optional<T> parseInteger(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace vl
