/*
 * Compares one-shot and streamed digests with known values and with each other. The fixed
 * hexadecimal strings anchor the results; the streaming tests then show that chunk boundaries do
 * not matter and that finish leaves a hasher ready for new data.
 */
#include "base/hash.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"

namespace torvex::base {
namespace {

TEST(Hash, PublishedVectors) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Hash, RawDigestMatchesHex) {
  EXPECT_EQ(HexEncode(AsBytes(Sha256("abc"))), Sha256Hex("abc"));
  EXPECT_EQ(HexEncode(AsBytes(Sha1("abc"))), Sha1Hex("abc"));
  EXPECT_EQ(HexEncode(AsBytes(Md5("abc"))), Md5Hex("abc"));
  // Bytes after a NUL count.
  EXPECT_NE(Sha256(std::string_view("a\0b", 3)), Sha256("a"));
}

TEST(Sha256Hasher, ChunksEqualWhole) {
  // FIPS 180-2: one million 'a'.
  const std::string million(1'000'000, 'a');
  Sha256Hasher hasher;
  // Chunk sizes run 1, 3, 9 and so on; 65537 is prime and divides no power of 3, so the step never
  // becomes 0 and the loop ends. substr shortens the last chunk to what is left.
  for (std::size_t at = 0, step = 1; at < million.size(); at += step, step = step * 3 % 65537) {
    hasher.update(std::string_view(million).substr(at, step));
  }
  EXPECT_EQ(HexEncode(AsBytes(hasher.finish())),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256Hasher, FinishStartsOver) {
  Sha256Hasher hasher;
  hasher.update("ab");
  hasher.update("c");
  EXPECT_EQ(hasher.finish(), Sha256("abc"));
  EXPECT_EQ(hasher.finish(), Sha256(""));
  hasher.update("abc");
  // Moving hands over the context with "abc" already absorbed; `hasher` has none afterwards and is
  // not used again.
  Sha256Hasher moved = std::move(hasher);
  EXPECT_EQ(moved.finish(), Sha256("abc"));
}

TEST(Md5Hasher, ChunksEqualWholeAndStartsOver) {
  const std::string text(100'003, 'q');
  Md5Hasher hasher;
  // Sizes run 1, 8, 57, 400; the added 1 keeps the step from becoming 0.
  for (std::size_t at = 0, step = 1; at < text.size(); at += step, step = step * 7 % 8191 + 1) {
    hasher.update(std::string_view(text).substr(at, step));
  }
  EXPECT_EQ(hasher.finish(), Md5(text));
  EXPECT_EQ(HexEncode(AsBytes(hasher.finish())), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
}  // namespace torvex::base
