/*
 * Feeds short byte strings to detectContentType and compares the type it derives from content
 * alone. The table covers markup after blanks and in mixed case, binary signatures, UTF-8 text
 * with and without a byte-order mark, a NUL byte and empty input, which counts as text.
 */
#include <string>

#include <gtest/gtest.h>

#include "http/server/mime.hpp"

namespace vl::httpd {
namespace {

TEST(Mime, DetectContentType) {
  using namespace std::literals;
  struct Case {
    // A view made with the sv suffix keeps its full length, so rows with embedded NUL bytes are
    // not cut short.
    std::string_view data;
    const char* type;
  } cases[] = {
      {"<HtMl><body>"sv, "text/html; charset=utf-8"},
      {"\n\t <!-- c -->"sv, "text/html; charset=utf-8"},
      {"<a href=x>"sv, "text/html; charset=utf-8"},
      {"<abbr>"sv, "text/plain; charset=utf-8"},  // "<a" needs a space or ">"
      {"<?xml version"sv, "text/xml; charset=utf-8"},
      {"%PDF-1.4"sv, "application/pdf"},
      {"GIF89a..."sv, "image/gif"},
      {"\xFF\xD8\xFF\xE0"sv, "image/jpeg"},
      {"PK\x03\x04rest"sv, "application/zip"},
      {"\x1F\x8B\x08\x00"sv, "application/x-gzip"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "sv, "image/webp"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "sv, "audio/wave"},
      {"\xEF\xBB\xBFtext"sv, "text/plain; charset=utf-8"},
      {"caf\xC3\xA9\r\n"sv, "text/plain; charset=utf-8"},
      {"a\x00b"sv, "application/octet-stream"},
      {""sv, "text/plain; charset=utf-8"},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(detectContentType(tc.data), tc.type) << testing::PrintToString(std::string(tc.data));
}

}  // namespace
}  // namespace vl::httpd
