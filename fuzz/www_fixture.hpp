#pragma once

// A small static site for the request targets: files and a folder inside
// the root, a secret beside it that no request may reach, and a function
// that reads a response's whole body as a client would receive it.

#include <filesystem>
#include <string>

#include "fuzz_support.hpp"
#include "http/server/message.hpp"
#include "http/server/static_files.hpp"

namespace vl::fuzz {

inline constexpr std::string_view kSecret = "SECRET-OUTSIDE-THE-ROOT";

// 1,000 bytes whose every position is recognisable.
inline const std::string& dataBin() {
  static const std::string data = [] {
    std::string d;
    for (int i = 0; d.size() < 1000; ++i) d += std::to_string(i) + ",";
    d.resize(1000);
    return d;
  }();
  return data;
}

struct Www {
  std::filesystem::path root;
  httpd::FileServer server;
};

inline const Www& www() {
  static const Www w = [] {
    const auto base = scratchDir();
    const auto root = base / "www";
    std::filesystem::create_directories(root / "sub" / "deeper");
    std::filesystem::create_directories(base / "www-beside");
    writeFile(root / "index.html", "<p>home</p>");
    writeFile(root / "a.txt", "inside");
    writeFile(root / "data.bin", dataBin());
    writeFile(root / "sub" / "b.css", "p{}");
    writeFile(root / "sub" / "deeper" / "c d%.js", "x");
    writeFile(base / "secret.txt", kSecret);
    writeFile(base / "www-beside" / "secret.txt", kSecret);
    return Www{root, httpd::FileServer(root)};
  }();
  return w;
}

// The body as sent: `body`, or every part with file ranges read.
inline std::string bodyOf(const httpd::Response& res) {
  if (res.parts.empty()) return res.body;
  std::string out;
  for (const auto& p : res.parts) {
    if (!p.file) {
      out += p.bytes;
      continue;
    }
    std::string chunk(p.length, '\0');
    p.file->clear();
    p.file->seekg(static_cast<std::streamoff>(p.offset));
    p.file->read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    VL_FUZZ_CHECK(static_cast<std::uint64_t>(p.file->gcount()) == p.length,
                  "a file part reaches past the end of its file");
    out += chunk;
  }
  return out;
}

}  // namespace vl::fuzz
