#include "download/hash_pipe.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/sha256.hpp"

namespace vl::download {
namespace {

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finishHex();
}

// Blocks of every size, many times the ring over, so that writes wrap
// around the ring's end and the writer waits for a full ring.
TEST(HashPipe, DigestEqualsOneShotHashAcrossRingWraps) {
  std::mt19937 rng(42);
  std::string data(3 << 20, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  for (std::size_t ring : {std::size_t{256} << 10, std::size_t{1} << 20}) {
    HashPipe pipe(ring);
    std::size_t pos = 0;
    while (pos < data.size()) {
      std::size_t n = std::min<std::size_t>(rng() % 200000 + 1, data.size() - pos);
      pipe.update(std::string_view(data).substr(pos, n));
      pos += n;
    }
    EXPECT_EQ(pipe.finishHex(), sha256Hex(data)) << ring;
  }
}

TEST(HashPipe, StartsOverAfterEachDigest) {
  HashPipe pipe;
  EXPECT_EQ(pipe.finishHex(), sha256Hex(""));
  pipe.update("ab");
  pipe.update("c");
  EXPECT_EQ(pipe.finishHex(), sha256Hex("abc"));
  pipe.update("abc");  // a second stream, not appended to the first
  EXPECT_EQ(pipe.finishHex(), sha256Hex("abc"));
  pipe.update("left over at destruction");
}

}  // namespace
}  // namespace vl::download
