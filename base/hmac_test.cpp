/*
 * Checks HmacSha256 against fixed results, including an empty key and one longer than the hash
 * block, and ConstantTimeEqual for its answers, not for its timing.
 */
#include "base/hmac.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"

namespace torvex::base {
namespace {

std::string hmac_hex(std::string_view key, std::string_view data) {
  return HexEncode(AsBytes(HmacSha256(key, data)));
}

TEST(HmacSha256, Rfc4231) {
  EXPECT_EQ(hmac_hex(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hmac_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(HmacSha256, EmptyAndLongKeys) {
  // Python's hmac.new(key, data, hashlib.sha256).
  EXPECT_EQ(hmac_hex("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  // Longer than the block: the key is hashed first.
  EXPECT_EQ(hmac_hex(std::string(100, 'k'), "data"),
            "09380ee4b802da2363bc96e8e0d133ba275458ea8ddbc564f986fc12b31f8cb1");
  // SHA-256 works on 64-byte blocks, so HMAC replaces the 100-byte key by its 32-byte digest;
  // passing that digest as the key must give the same result.
  EXPECT_EQ(HmacSha256(std::string(100, 'k'), "data"),
            HmacSha256(AsBytes(Sha256(std::string(100, 'k'))), "data"));
}

TEST(ConstantTimeEqual, ComparesBytesAndLength) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEqual("Secret", "secret"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret2"));
  EXPECT_FALSE(ConstantTimeEqual("", "x"));
  // The explicit length 3 keeps the bytes after the NUL; built from plain literals both views
  // would be "a" and compare equal.
  EXPECT_FALSE(ConstantTimeEqual(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

}  // namespace
}  // namespace torvex::base
