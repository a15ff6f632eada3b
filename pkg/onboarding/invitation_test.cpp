/*
 * Tests the invitation rules, the text encoding and the token helpers. The rule and encoding tests
 * start from the invitation built by Valid and change one member, so a failure points at that
 * member. The encoding is checked both as exact JSON and by decoding it back, and the token tests
 * replace the random source with fixed lambdas to get known results.
 */
#include "pkg/onboarding/invitation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/encoding.hpp"

namespace torvex::onboarding {
namespace {

// The token encodes 32 equal bytes, so it has the required length without needing a random source.
Invitation Valid() {
  return Invitation{
      .Schema = "torvex.invitation/v1",
      .Token = base::Base64URLEncode(std::string(32, '\x7f'), base::Padding::kWithout),
      .ServerID = "files.example.org",
      .ServerAddress = "files.example.org:2222",
      .KnownHost = "[files.example.org]:2222 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIExample",
  };
}

TEST(InvitationTest, ValidPasses) {
  // Validate returns an error that is true when set, so EXPECT_FALSE means the invitation passed.
  EXPECT_FALSE(Valid().Validate());
  Invitation dotted = Valid();
  // Dots are refused only when they are the whole ID; inside a longer one, even two in a row pass.
  dotted.ServerID = "a.b..c";
  EXPECT_FALSE(dotted.Validate());
}

struct Breakage {
  std::string name;
  // Changes a valid invitation in place so that it breaks a rule.
  std::function<void(Invitation&)> apply;
};

TEST(InvitationTest, EachRuleRefuses) {
  // The 43-character token ending in "+" has the right length, so it is the alphabet that refuses
  // it. The ID with a NUL is built with an explicit length of 3, since a plain literal would stop
  // after "a".
  const Breakage cases[] = {
      {"schema v2", [](Invitation& i) { i.Schema = "torvex.invitation/v2"; }},
      {"no schema", [](Invitation& i) { i.Schema.clear(); }},
      {"padded token", [](Invitation& i) { i.Token += "="; }},
      {"31-byte token",
       [](Invitation& i) {
         // 31 bytes become 42 characters that decode without error, so this case reaches the size
         // check.
         i.Token = base::Base64URLEncode(std::string(31, 'x'), base::Padding::kWithout);
       }},
      {"33-byte token",
       [](Invitation& i) {
         // 33 bytes become 44 characters with no padding needed, which tests the size check from
         // the other side.
         i.Token = base::Base64URLEncode(std::string(33, 'x'), base::Padding::kWithout);
       }},
      {"standard alphabet token", [](Invitation& i) { i.Token = std::string(42, 'A') + "+"; }},
      {"empty server id", [](Invitation& i) { i.ServerID.clear(); }},
      {"server id dot", [](Invitation& i) { i.ServerID = "."; }},
      {"server id dot dot", [](Invitation& i) { i.ServerID = ".."; }},
      {"server id slash", [](Invitation& i) { i.ServerID = "a/b"; }},
      {"server id backslash", [](Invitation& i) { i.ServerID = "a\\b"; }},
      {"server id space", [](Invitation& i) { i.ServerID = "a b"; }},
      {"server id tab", [](Invitation& i) { i.ServerID = "a\tb"; }},
      {"server id NUL", [](Invitation& i) { i.ServerID = std::string("a\0b", 3); }},
      {"empty address", [](Invitation& i) { i.ServerAddress.clear(); }},
      {"address scheme", [](Invitation& i) { i.ServerAddress = "ssh://files.example.org"; }},
      {"address user", [](Invitation& i) { i.ServerAddress = "me@files.example.org"; }},
      {"address path", [](Invitation& i) { i.ServerAddress = "files.example.org/x"; }},
      {"address query", [](Invitation& i) { i.ServerAddress = "files.example.org?x"; }},
      {"address fragment", [](Invitation& i) { i.ServerAddress = "files.example.org#x"; }},
      {"address leading blank", [](Invitation& i) { i.ServerAddress = " files.example.org"; }},
      {"address no-break space",
       [](Invitation& i) { i.ServerAddress = "files.example.org\u00a0"; }},
      {"known host empty", [](Invitation& i) { i.KnownHost.clear(); }},
      {"known host rsa", [](Invitation& i) { i.KnownHost = "host ssh-rsa AAAAB3Nza"; }},
      {"known host no key after type", [](Invitation& i) { i.KnownHost = "host ssh-ed25519"; }},
      {"known host trailing LF", [](Invitation& i) { i.KnownHost += "\n"; }},
      {"known host inner CR", [](Invitation& i) { i.KnownHost = "host ssh-ed25519 AAAA\rmore"; }},
      {"known host leading blank", [](Invitation& i) { i.KnownHost = " " + i.KnownHost; }},
  };
  for (const Breakage& c : cases) {
    // A fresh copy for each case keeps one breakage from hiding the next.
    Invitation inv = Valid();
    c.apply(inv);
    base::Error err = inv.Validate();
    // Both the identity and the text are checked, since every rule must give the same error; the
    // case name tells which one did not.
    EXPECT_TRUE(err.is(ErrInvitationInvalid)) << c.name;
    EXPECT_EQ(err.text(), "onboarding invitation is invalid") << c.name;
  }
}

TEST(InvitationTextTest, RoundTripsAndIsStable) {
  Invitation inv = Valid();
  // These characters are the ones the JSON encoder escapes, and the line still meets the
  // known-host rule because the key type has a field on both sides.
  inv.KnownHost = "<files>&co ssh-ed25519 AAAA";
  base::Result<std::string> text = EncodeInvitation(inv);
  ASSERT_TRUE(text) << text.error().text();
  // Encoding twice must give the same text, as nothing random or time-based goes into it.
  EXPECT_EQ(EncodeInvitation(inv), text);
  ASSERT_TRUE(text->starts_with("torvex-invite:v1:"));
  // 17 is the length of "torvex-invite:v1:".
  const std::string payload = text->substr(17);
  EXPECT_EQ(
      payload.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos)
      << payload;
  base::Result<std::string> json = base::Base64URLDecode(payload, base::Padding::kWithout);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"schema":"torvex.invitation/v1","token":")" + inv.Token +
                       R"(","server_id":"files.example.org","server_address":)"
                       R"("files.example.org:2222","known_host":"\u003cfiles\u003e\u0026co )"
                       R"(ssh-ed25519 AAAA"})");
  Invitation back;
  // Decode returns an error, so false means success; the escapes must turn back into the original
  // characters.
  ASSERT_FALSE(base::json::Decode(*json, back));
  EXPECT_EQ(back, inv);
}

TEST(InvitationTextTest, InvalidInvitationsAreNotEncoded) {
  Invitation inv = Valid();
  inv.ServerAddress = "user@files.example.org";
  base::Result<std::string> text = EncodeInvitation(inv);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), ErrInvitationInvalid);
}

TEST(InvitationTokenTest, TokenAndHash) {
  // Three bytes of 0xfb split into the 6-bit values 62, 63, 47 and 59, written "-_v7". Ten such
  // groups use 30 bytes, and the last two give "-_s", so the token has 40 + 3 characters and shows
  // both characters special to the URL alphabet.
  base::Result<std::string> token = newInvitationToken(
      [](std::size_t n) -> base::Result<std::string> { return std::string(n, '\xfb'); });
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, "-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s");
  EXPECT_EQ(token->size(), 43u);
  // The hash is over the token's text, in the standard alphabet, unpadded.
  EXPECT_EQ(invitationTokenHash("abc"), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0");

  const base::Error broken = base::Error::New("no entropy");
  // The source's error must stay recognisable under the added prefix, so both the text and the
  // identity are checked.
  token = newInvitationToken(
      [&](std::size_t) -> base::Result<std::string> { return base::Fail(broken); });
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().text(), "generate invitation token: no entropy");
  EXPECT_TRUE(token.error().is(broken));
}

}  // namespace
}  // namespace torvex::onboarding
