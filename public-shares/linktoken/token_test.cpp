/*
 * Checks the token's exact form and the error for each way a token can be wrong. The helpers build
 * near-valid tokens, each with one thing changed, so a case fails at the check it is meant for.
 * Tokens signed over arbitrary text pass the MAC and so reach the base64url decoder.
 */
#include "public-shares/linktoken/token.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/hmac.hpp"
#include "base/strings.hpp"

namespace torvex::publicshares::linktoken {
namespace {

const std::string kKey(32, 'k');

// A token over an arbitrary first part, signed correctly.
std::string signedText(std::string_view encoded) {
  // Signs the text as given, without encoding it, which SignToken cannot do.
  return std::string(encoded) + "." +
         base::HexEncode(base::AsBytes(base::HmacSha256(kKey, encoded)));
}

// The hex text with its first letter digit in upper case.
std::string oneUpper(std::string hex) {
  // Text without a letter digit comes back unchanged, so callers have to check that something did
  // change.
  const std::size_t at = hex.find_first_of("abcdef");
  if (at != std::string::npos) hex[at] = static_cast<char>(hex[at] - 'a' + 'A');
  return hex;
}

// The hex text with its last digit changed to another.
std::string changedDigit(std::string hex) {
  // Turns a final 0 into 1 and anything else into 0, so the result always differs and is still
  // hex.
  hex.back() = hex.back() == '0' ? '1' : '0';
  return hex;
}

TEST(Token, Form) {
  const std::string token = SignToken(kKey, R"({"v":1})");
  // base64url of {"v":1} without padding, then the MAC of exactly that text.
  EXPECT_EQ(token.substr(0, token.find('.')), "eyJ2IjoxfQ");
  // The 7 claim bytes give 8 characters for the first six and 2 for the last, hence the 10 in the
  // size below.
  EXPECT_EQ(token, signedText("eyJ2IjoxfQ"));
  EXPECT_EQ(token.size(), 10u + 1 + 64);
  base::Result<std::string> claims = OpenToken(kKey, token, "visit capability");
  ASSERT_TRUE(claims) << claims.error().text();
  EXPECT_EQ(*claims, R"({"v":1})");
}

TEST(Token, Refusals) {
  // The bytes ff fe 3f encode to "__4_", so the sample also covers a character that only the URL
  // alphabet has.
  const std::string good = SignToken(kKey, "{\"a\":\"\xff\xfe?>\"}");
  const std::string body = good.substr(0, good.find('.'));
  const std::string mac = good.substr(good.find('.') + 1);
  // Without a letter in the MAC the upper-case cases would test nothing.
  ASSERT_NE(oneUpper(mac), mac);
  struct Case {
    const char* name;
    std::string token;
    std::string want;  // error text; empty: opens
  };
  const std::string malformed = "visit capability is malformed";
  const std::string signature = "visit capability signature is invalid";
  // A want of "*" stands for a decoder's own error. The bad hex digit keeps the MAC at 64
  // characters, so it passes the length check. "e31" has the bits of "{}" followed by 01 where the
  // clean form "e30" has 00.
  const Case cases[] = {
      {"as signed", good, ""},
      {"upper-case MAC", body + "." + base::ToUpperASCII(mac), ""},
      {"one upper-case digit", body + "." + oneUpper(mac), ""},
      {"one MAC digit changed", body + "." + changedDigit(mac), signature},
      {"upper-case MAC, one digit changed",
       body + "." + base::ToUpperASCII(changedDigit(mac)), signature},
      {"63 MAC digits", body + "." + mac.substr(1), malformed},
      {"65 MAC digits", good + "0", malformed},
      {"three parts", body + ".x." + mac, malformed},
      {"three parts, MAC last", good + "." + mac, malformed},
      {"no dot", body + mac, malformed},
      {"empty", "", malformed},
      {"bad hex digit", body + "." + mac.substr(0, 63) + "g", "*"},
      {"another key", SignToken(std::string(32, 'o'), "{}"), signature},
      {"changed claims", "x" + body.substr(1) + "." + mac, signature},
      {"padded base64", signedText(base::Base64URLEncode("{}")), "*"},
      {"standard alphabet", signedText("+/8"), "*"},
      {"non-zero trailing bits", signedText("e31"), "*"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = OpenToken(kKey, c.token, "visit capability");
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().text();
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    if (c.want != "*") {
      EXPECT_EQ(got.error().text(), c.want) << c.name;
    } else {
      // Neither of the module's own messages may appear, which leaves the hex or base64url decoder
      // as the source.
      EXPECT_NE(got.error().text(), malformed) << c.name;
      EXPECT_NE(got.error().text(), signature) << c.name;
    }
  }
}

TEST(Token, NamedAfterItsKind) {
  // One dot but a MAC of one character, so the length check refuses it.
  EXPECT_EQ(OpenToken(kKey, "a.b", "upload grant").error().text(), "upload grant is malformed");
  EXPECT_EQ(OpenToken(kKey, SignToken("other", "{}"), "upload grant").error().text(),
            "upload grant signature is invalid");
}

}  // namespace
}  // namespace torvex::publicshares::linktoken
