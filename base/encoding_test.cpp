/*
 * Checks the hex, base64 and base32 functions for exact output, round trips and exact error texts.
 * One table of published vectors serves both base64 and base32, with the unpadded forms derived
 * from the padded ones. The refusal tables pin the reported byte offset as well as the failure, so
 * a change in the order of the decoder's checks shows up here.
 */
#include "base/encoding.hpp"

#include <gtest/gtest.h>

namespace torvex::base {
namespace {

// RFC 4648 section 10, with and without padding.
struct Vector {
  std::string_view plain;
  std::string_view base64;
  std::string_view base32;
};
// Lengths 0 to 6 reach every tail: base64 sees 0, 1 and 2 spare bytes twice or more, and base32
// sees 0 to 4.
constexpr Vector kRfc4648[] = {
    {"", "", ""},
    {"f", "Zg==", "MY======"},
    {"fo", "Zm8=", "MZXQ===="},
    {"foo", "Zm9v", "MZXW6==="},
    {"foob", "Zm9vYg==", "MZXW6YQ="},
    {"fooba", "Zm9vYmE=", "MZXW6YTB"},
    {"foobar", "Zm9vYmFy", "MZXW6YTBOI======"},
};

std::string unpadded(std::string_view text) {
  // For empty text find_last_not_of returns npos, and adding 1 wraps to 0, giving an empty result.
  // For "Zg==" the last other character is at 1, so two characters are kept.
  return std::string(text.substr(0, text.find_last_not_of('=') + 1));
}

TEST(Hex, RoundTripEitherCase) {
  // The length is given because the first byte is zero and would otherwise end the string at once.
  const std::string bytes("\x00\x01\xab\xff\x7f", 5);
  EXPECT_EQ(HexEncode(bytes), "0001abff7f");
  EXPECT_EQ(HexDecode("0001abff7f").value(), bytes);
  EXPECT_EQ(HexDecode("0001ABfF7F").value(), bytes);
  EXPECT_EQ(HexDecode("").value(), "");
}

TEST(Hex, Refused) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Characters are read in pairs and the first bad one is named: in "00 1" the second pair is "
  // 1", so the space is reported. An odd length is reported only if no character is bad.
  const Case cases[] = {
      {"abc", "encoding/hex: odd length hex string"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"g0", "encoding/hex: invalid byte: U+0067 'g'"},
      {"00 1", "encoding/hex: invalid byte: U+0020 ' '"},
      {"ab0", "encoding/hex: odd length hex string"},
      {"abz", "encoding/hex: invalid byte: U+007A 'z'"},  // a bad last character first
      {"0\n", "encoding/hex: invalid byte: U+000A"},
      {"0\xff", "encoding/hex: invalid byte: U+00FF '\u00ff'"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = HexDecode(c.text);
    // Has to be an assertion that stops the test, since error() may be called only on a failed
    // result.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(Base64, Rfc4648Vectors) {
  for (const Vector& v : kRfc4648) {
    EXPECT_EQ(Base64Encode(v.plain), v.base64);
    EXPECT_EQ(Base64Encode(v.plain, Padding::kWithout), unpadded(v.base64));
    EXPECT_EQ(Base64Decode(v.base64).value(), v.plain) << v.base64;
    EXPECT_EQ(Base64Decode(unpadded(v.base64), Padding::kWithout).value(), v.plain);
  }
}

TEST(Base64, UrlAlphabet) {
  // These 24 bits split into 62, 63, 62, 63, exactly the two values on which the alphabets differ.
  const std::string bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ(Base64Encode(bytes), "+/+/");
  EXPECT_EQ(Base64URLEncode(bytes), "-_-_");
  EXPECT_EQ(Base64URLDecode("-_-_").value(), bytes);
  // 0xff gives 111111, 63, '_', then 11 filled with zeros to 110000, 48, 'w'.
  EXPECT_EQ(Base64URLEncode("\xff", Padding::kWithout), "_w");
  EXPECT_EQ(Base64URLDecode("_w", Padding::kWithout).value(), "\xff");
  EXPECT_FALSE(Base64Decode("-_-_"));
  EXPECT_FALSE(Base64URLDecode("+/+/"));
}

TEST(Base64, RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Prepending n bytes makes lengths 256 to 265, so each remainder modulo 3 occurs. For n = 0 the
  // start is 256, equal to the size, which substr allows; for n = 9 it is 193.
  for (std::size_t n = 0; n < 10; ++n) {
    const std::string bytes = all.substr(256 - n * 7 % 256, n) + all;
    EXPECT_EQ(Base64Decode(Base64Encode(bytes)).value(), bytes);
    EXPECT_EQ(Base64URLDecode(Base64URLEncode(bytes, Padding::kWithout), Padding::kWithout).value(),
              bytes);
  }
}

// A text that must fail, the padding rule to decode it under and the zero-based offset the error
// must name. The base64 and base32 tables both use it.
struct Refusal {
  std::string_view text;
  Padding padding;
  std::size_t at;
};

TEST(Base64, StrictRefusals) {
  // In "Zm9=" the '9' is 61, 111101; three characters hold two bytes and two spare bits, here 01,
  // so offset 2 is refused.
  const Refusal cases[] = {
      {"Zg=", Padding::kWith, 3},    // padding cut short
      {"Zg", Padding::kWith, 0},     // padding missing
      {"Zm9vY", Padding::kWith, 4},  // a lone last character
      {"Zm9vY", Padding::kWithout, 4},
      {"Z===", Padding::kWith, 1},      // one character carries no byte
      {"Zg==Zg==", Padding::kWith, 4},  // nothing after the padding
      {"Zg===", Padding::kWith, 4},
      {"Zm8==", Padding::kWith, 4},
      {"Zm9v=", Padding::kWith, 4},
      {"=", Padding::kWith, 0},
      {"Zg==", Padding::kWithout, 2},  // no padding allowed
      {"Zh==", Padding::kWith, 1},     // trailing bits set
      {"Zm9=", Padding::kWith, 2},
      {"Zh", Padding::kWithout, 1},
      {"Zm9v\n", Padding::kWith, 4},  // no white space
      {"Zm 9v", Padding::kWith, 2},
      {"Zm9v\r\nYmFy", Padding::kWith, 4},
      {"Zm9*", Padding::kWith, 3},
  };
  for (const Refusal& c : cases) {
    Result<std::string> r = Base64Decode(c.text, c.padding);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), fmt::format("illegal base64 data at input byte {}", c.at))
        << c.text;
  }
}

// Encodes and decodes each vector in both padding forms, so short groups are tried with their '='
// run and without it.
TEST(Base32, Rfc4648Vectors) {
  for (const Vector& v : kRfc4648) {
    EXPECT_EQ(Base32Encode(v.plain), v.base32);
    EXPECT_EQ(Base32Encode(v.plain, Padding::kWithout), unpadded(v.base32));
    EXPECT_EQ(Base32Decode(v.base32).value(), v.plain) << v.base32;
    EXPECT_EQ(Base32Decode(unpadded(v.base32), Padding::kWithout).value(), v.plain);
  }
}

TEST(Base32, FifteenBytesMakeTwentyFourCharacters) {
  // 15 bytes are 120 bits, or 24 characters of 5 bits: three full groups with no tail, so the
  // decoder must accept the text without any padding.
  const std::string bytes(15, '\xa5');
  const std::string text = Base32Encode(bytes, Padding::kWithout);
  EXPECT_EQ(text.size(), 24u);
  EXPECT_EQ(Base32Decode(text, Padding::kWithout).value(), bytes);
}

TEST(Base32, StrictRefusals) {
  // Tails of 1, 3 and 6 characters match no byte count. In "MZXW6YR=" the tail is valid, but 'R'
  // is 17, 10001, and its low three bits 001 lie beyond the fourth byte, so offset 6 is named.
  const Refusal cases[] = {
      {"MY=====", Padding::kWith, 7},
      {"MY", Padding::kWith, 0},
      {"MZXW6YTBM", Padding::kWith, 8},  // one character carries no byte
      {"MZXW6YTBM", Padding::kWithout, 8},
      {"MZX=====", Padding::kWith, 3},  // three characters cannot occur
      {"MZXW6Y==", Padding::kWith, 6},  // nor six
      {"MZXW6Y", Padding::kWithout, 0},
      {"MZ======", Padding::kWith, 1},  // trailing bits set
      {"MZXW6YR=", Padding::kWith, 6},
      {"MY======", Padding::kWithout, 2},
      {"my======", Padding::kWith, 0},  // upper case only
      {"MZXW6YQ1", Padding::kWith, 7},
      {"MZXW6YQ=MY======", Padding::kWith, 8},
  };
  for (const Refusal& c : cases) {
    Result<std::string> r = Base32Decode(c.text, c.padding);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), fmt::format("illegal base32 data at input byte {}", c.at))
        << c.text;
  }
}

}  // namespace
}  // namespace torvex::base
