#include "download/hashing_writer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "common/files.hpp"
#include "common/sha256.hpp"
#include "download/transfer_util.hpp"
#include "support/support.hpp"

namespace vl::download {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finishHex();
}

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string data(n, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  return data;
}

// Feeds `data` in blocks of random size, as a receiver would.
void feed(HashingWriter& w, std::string_view data, std::mt19937& rng) {
  while (!data.empty()) {
    auto space = w.space(rng() % 100000 + 1);
    ASSERT_FALSE(space.empty());
    const std::size_t n = std::min(space.size(), data.size());
    std::memcpy(space.data(), data.data(), n);
    w.commit(n);
    data.remove_prefix(n);
  }
}

// Many times the ring over, so that both threads wrap around its end and
// the receiver waits for a full ring; with and without the final flush,
// after a resumed prefix that is hashed but not written again.
TEST(HashingWriter, FileAndDigestHoldEveryByteInOrder) {
  const std::string prefix = randomBytes(70000, 1);
  const std::string data = randomBytes(3 << 20, 2);
  std::mt19937 rng(3);
  for (std::size_t ring : {std::size_t{256} << 10, std::size_t{1} << 20}) {
    for (bool flush : {false, true}) {
      SCOPED_TRACE(testing::Message() << "ring " << ring << " flush " << flush);
      TempDir dir;
      const auto path = dir / "f.bin";
      writeFile(path, prefix);
      auto f = openFile(path, "r+b", Buffering::none);
      ASSERT_TRUE(f);
      ASSERT_EQ(std::fseek(f->get(), 0, SEEK_END), 0);
      Result<std::string> digest;
      {
        HashingWriter w(f->get(), path, static_cast<std::int64_t>(prefix.size()), ring);
        w.hashPrefix(prefix);
        feed(w, data, rng);
        digest = w.finish(flush);
      }
      f->reset();
      ASSERT_TRUE(digest) << digest.error().message();
      EXPECT_EQ(*digest, sha256Hex(prefix + data));
      EXPECT_EQ(readFile(path), prefix + data);
    }
  }
}

TEST(HashingWriter, EmptyStream) {
  TempDir dir;
  auto f = openFile(dir / "f.bin", "w+b", Buffering::none);
  ASSERT_TRUE(f);
  HashingWriter w(f->get(), dir / "f.bin", 0);
  auto digest = w.finish(true);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, sha256Hex(""));
}

// An attempt that breaks off is resumed from the file's length: what was
// received must be in the file, not lost in the ring.
TEST(HashingWriter, EndingWithoutFinishWritesWhatWasReceived) {
  TempDir dir;
  const auto path = dir / "f.bin";
  auto f = openFile(path, "w+b", Buffering::none);
  ASSERT_TRUE(f);
  const std::string data = randomBytes(1000, 5);
  {
    HashingWriter w(f->get(), path, 0);
    std::mt19937 rng(6);
    feed(w, data, rng);
  }
  f->reset();
  EXPECT_EQ(readFile(path), data);
}

// A file that refuses writes: the error stops the receiver instead of
// leaving it waiting for a ring that never drains.
TEST(HashingWriter, WriteErrorReachesTheReceiver) {
  TempDir dir;
  const auto path = dir / "f.bin";
  writeFile(path, "");
  auto f = openFile(path, "rb", Buffering::none);
  ASSERT_TRUE(f);
  HashingWriter w(f->get(), path, 0, 256 << 10);
  const std::string data = randomBytes(1 << 20, 4);
  std::string_view left = data;
  bool stopped = false;
  while (!left.empty()) {
    auto space = w.space(65536);
    if (space.empty()) {
      stopped = true;
      break;
    }
    const std::size_t n = std::min(space.size(), left.size());
    std::memcpy(space.data(), left.data(), n);
    w.commit(n);
    left.remove_prefix(n);
  }
  auto r = w.finish(false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("write " + path.string() + ": "))
      << r.error().message();
  ASSERT_TRUE(w.writeError());
  // With 1 MiB against a 256 KiB ring, the receiver saw the failure.
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace vl::download
