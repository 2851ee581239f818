/*
 * Names a content type in two independent ways: from a file extension through a fixed table, or
 * from the leading bytes by sniffing. The sniffer runs its tests in order and the first match
 * wins: HTML tags, an XML declaration, binary signatures, RIFF containers, then a scan for control
 * bytes that tells binary from text. An unknown extension gives an empty string, whereas sniffing
 * ends with some type for any input.
 */
#include "http/server/mime.hpp"

#include <array>
#include <map>

#include "common/text.hpp"

namespace vl::httpd {

std::string contentTypeByExtension(std::string_view ext) {
  static const std::map<std::string, std::string, std::less<>> kTypes{
      {".avif", "image/avif"},
      {".bmp", "image/bmp"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".flac", "audio/flac"},
      {".gif", "image/gif"},
      {".gz", "application/gzip"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".oga", "audio/ogg"},
      {".ogg", "audio/ogg"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".wav", "audio/wav"},
      {".webm", "video/webm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  // The keys are lower case and include the dot, so ".CSS" is found after folding while "css" is
  // not.
  if (auto it = kTypes.find(asciiLower(ext)); it != kTypes.end()) return it->second;
  return {};
}

std::string detectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);

  // Leading white space is skipped only for the markup tests; the signatures further down must
  // start at the first byte.
  std::string_view trimmed = trimLeft(data, "\t\n\x0c\r ");
  static constexpr std::array<std::string_view, 17> kHtml{
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",    "<DIV",  "<FONT", "<TABLE",
      "<A",             "<STYLE", "<TITLE", "<B",     "<BODY",   "<BR",  "<P",    "<!--"};
  for (auto sig : kHtml) {
    // A tag counts only when a space or ">" follows it, so one more byte is needed. "<body>" fails
    // against "<B" because the next byte is "o", then matches "<BODY".
    if (trimmed.size() <= sig.size()) continue;
    if (!equalFold(trimmed.substr(0, sig.size()), sig)) continue;
    char next = trimmed[sig.size()];
    if (next == ' ' || next == '>') return "text/html; charset=utf-8";
  }
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";

  struct Magic {
    std::string_view prefix;
    std::string_view type;
  };
  using namespace std::literals;
  // The sv suffix keeps the full length of each literal, NUL bytes included. A view made from a
  // plain literal would stop at the first NUL, and a signature that begins with one would become
  // an empty prefix that matches everything.
  static constexpr std::array<Magic, 25> kMagic{{
      {"%PDF-"sv, "application/pdf"sv},
      {"%!PS-Adobe-"sv, "application/postscript"sv},
      {"\xFE\xFF"sv, "text/plain; charset=utf-16be"sv},
      {"\xFF\xFE"sv, "text/plain; charset=utf-16le"sv},
      {"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"sv},
      {"\x00\x00\x01\x00"sv, "image/x-icon"sv},
      {"\x00\x00\x02\x00"sv, "image/x-icon"sv},
      {"BM"sv, "image/bmp"sv},
      {"GIF87a"sv, "image/gif"sv},
      {"GIF89a"sv, "image/gif"sv},
      {"\x89PNG\r\n\x1A\n"sv, "image/png"sv},
      {"\xFF\xD8\xFF"sv, "image/jpeg"sv},
      {"ID3"sv, "audio/mpeg"sv},
      {"OggS\x00"sv, "application/ogg"sv},
      {"MThd\x00\x00\x00\x06"sv, "audio/midi"sv},
      {"\x1A\x45\xDF\xA3"sv, "video/webm"sv},
      {"wOFF"sv, "font/woff"sv},
      {"wOF2"sv, "font/woff2"sv},
      {"\x00\x01\x00\x00"sv, "font/ttf"sv},
      {"OTTO"sv, "font/otf"sv},
      {"\x1F\x8B\x08"sv, "application/x-gzip"sv},
      {"PK\x03\x04"sv, "application/zip"sv},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"sv},
      {"\x00\x61\x73\x6D"sv, "application/wasm"sv},
  }};
  for (const auto& m : kMagic)
    if (data.starts_with(m.prefix)) return std::string(m.type);
  // A RIFF file has a size in bytes 4 to 7 and its form name in bytes 8 to 11, hence the minimum
  // of 12.
  if (data.size() >= 12 && data.starts_with("RIFF")) {
    auto kind = data.substr(8, 4);
    if (kind == "WAVE") return "audio/wave";
    if (kind == "AVI ") return "video/avi";
    if (kind == "WEBP" && data.size() >= 14 && data.substr(12, 2) == "VP") return "image/webp";
  }
  for (unsigned char c : data) {
    // Tab, line feed, form feed, carriage return and escape (0x1B) pass as text, and so do bytes
    // from 0x80 up. Empty data skips the loop and is text as well.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace vl::httpd
