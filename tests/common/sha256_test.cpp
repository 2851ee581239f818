/*
 * Checks SHA-256 against published digests, then checks that feeding data in pieces or from a file
 * gives the same result as hashing it whole. Errors from files come back as values that name the
 * path.
 */
#include "common/sha256.hpp"

#include <cstdint>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace vl {
namespace {

TEST(Sha256, KnownVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& [in, want] : cases) {
    Sha256 h;
    h.update(in);
    EXPECT_EQ(h.finishHex(), want) << in;
  }
}

TEST(Sha256, IncrementalEqualsWholeAndRestartsAfterFinish) {
  Sha256 h;
  h.update("ab");
  h.update("");
  h.update("c");
  EXPECT_EQ(h.finishHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // finishHex() leaves the object ready for a new message; leftover state would change this second
  // digest.
  h.update("abc");
  EXPECT_EQ(h.finishHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, FileDigestStreamsAcrossBlocks) {
  test::TempDir dir;
  // One million "a" is a published vector; the second file spans several
  // 1 MiB blocks with a short last one.
  std::string million(1000000, 'a');
  std::string big;
  // Adds numbers until the text has at least 3 * 1048576 + 17 bytes. As the content keeps
  // changing, a block that is lost, repeated or swapped would alter the digest.
  for (std::int64_t i = 0; big.size() < (3u << 20) + 17; ++i) big += std::to_string(i * 7919) + ",";
  test::writeFile(dir / "a.bin", million);
  test::writeFile(dir / "big.bin", big);
  test::writeFile(dir / "empty", "");

  auto a = sha256File(dir / "a.bin");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

  // There is no published digest for this text, so hashing it in a single update serves as the
  // reference.
  Sha256 whole;
  whole.update(big);
  auto b = sha256File(dir / "big.bin");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*b, whole.finishHex());

  auto e = sha256File(dir / "empty");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(*e, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256, FileErrorsAreReturned) {
  test::TempDir dir;
  auto missing = sha256File(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (dir / "nope").string() + ": No such file or directory");
  EXPECT_TRUE(missing.error().is(ErrorCode::not_found));

  // A directory can fail at opening or only at reading, so just the path in the message is
  // checked, not its wording.
  auto directory = sha256File(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_NE(directory.error().message().find(dir.path().string()), std::string::npos)
      << directory.error().message();
}

}  // namespace
}  // namespace vl
