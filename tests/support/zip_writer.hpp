#pragma once

// A minimal ZIP writer for tests: stored (uncompressed) entries whose
// header fields can be made to lie, which a real archiver never produces.

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vl::test {

struct ZipEntry {
  std::string name;
  std::string content;
  // The uncompressed size written into both headers, when it should differ
  // from the content's length.
  std::optional<std::uint32_t> declaredSize;
};

inline std::uint32_t crc32(const std::string& data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Writes the entries, stored, in order. Throws when the file cannot be written.
inline void writeStoredZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  auto u16 = [](std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
  };
  auto u32 = [&](std::string& s, std::uint32_t v) {
    u16(s, static_cast<std::uint16_t>(v & 0xFFFF));
    u16(s, static_cast<std::uint16_t>(v >> 16));
  };
  std::string central;
  std::uint32_t offset = 0;
  for (const auto& e : entries) {
    const std::uint32_t crc = crc32(e.content);
    const auto stored = static_cast<std::uint32_t>(e.content.size());
    const std::uint32_t declared = e.declaredSize.value_or(stored);
    // Everything from the version needed to the name's length, shared by
    // the local header and the central directory.
    std::string common;
    u16(common, 20);        // version needed
    u16(common, 0x0800);    // UTF-8 names
    u16(common, 0);         // stored
    u16(common, 0);         // time
    u16(common, 0x21);      // date: 1980-01-01
    u32(common, crc);
    u32(common, stored);    // compressed size
    u32(common, declared);  // uncompressed size
    u16(common, static_cast<std::uint16_t>(e.name.size()));

    std::string local;
    u32(local, 0x04034b50);
    local += common;
    u16(local, 0);  // extra length
    local += e.name;
    out.write(local.data(), static_cast<std::streamsize>(local.size()));
    out.write(e.content.data(), static_cast<std::streamsize>(e.content.size()));

    u32(central, 0x02014b50);
    u16(central, 0x0314);  // made by: Unix
    central += common;
    u16(central, 0);  // extra length
    u16(central, 0);  // comment length
    u16(central, 0);  // disk
    u16(central, 0);  // internal attributes
    u32(central, 0100644u << 16);
    u32(central, offset);
    central += e.name;
    offset += static_cast<std::uint32_t>(local.size()) + stored;
  }
  std::string end;
  u32(end, 0x06054b50);
  u16(end, 0);
  u16(end, 0);
  u16(end, static_cast<std::uint16_t>(entries.size()));
  u16(end, static_cast<std::uint16_t>(entries.size()));
  u32(end, static_cast<std::uint32_t>(central.size()));
  u32(end, offset);
  u16(end, 0);
  out.write(central.data(), static_cast<std::streamsize>(central.size()));
  out.write(end.data(), static_cast<std::streamsize>(end.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace vl::test
