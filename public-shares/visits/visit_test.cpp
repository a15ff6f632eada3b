/*
 * Checks the token's exact JSON and every way verification can end. Good tokens come from
 * signVisit; claims that it could not produce are written as text and signed with the right key,
 * so that they get past the signature and reach the claim checks. The table compares error texts,
 * which also shows which check refused a token when several could.
 */
#include "public-shares/visits/visit.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "base/strings.hpp"
#include "public-shares/channel/projection_testing.hpp"
#include "public-shares/linktoken/token.hpp"
#include "public-shares/visits/subject.hpp"

namespace torvex::publicshares::visits {
namespace {

const std::string kKey(32, 'k');
constexpr std::int64_t kNow = 1'700'000'000;
// Half a second past kNow, to show that expiry goes by whole seconds: an end at kNow is already
// over, and one at kNow + 1 still verifies with half a second left.
const base::Time kNowTime = base::Time::FromUnix(kNow, 500'000'000);

// Valid for the test share, which has no password or recipients, so "open" is admitted; only the
// expiry varies.
visit claims(std::int64_t expires_at = kNow + 3600) {
  return {1, channel::testShare().ChannelID, 7, "proof", "open", expires_at};
}

// A failed signing is recorded without stopping the test; the empty token returned then fails in
// the caller's own checks.
std::string token(const visit& c) {
  base::Result<std::string> t = signVisit(kKey, c);
  EXPECT_TRUE(t) << t.error().text();
  return t.value_or("");
}

TEST(Visit, ClaimsAreCompactJSONInOrder) {
  const std::string t = token(claims());
  // The part before the dot is the claims in Base64url without padding; the part after it is the
  // MAC.
  base::Result<std::string> json =
      base::Base64URLDecode(t.substr(0, t.find('.')), base::Padding::kWithout);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"v":1,"channel_id":"cccccccc-0000-4000-8000-000000000001","revision":7,)"
                   R"("zizuz_proof":"proof","subject":"open","expires_at":1700003600})");
  // The round trip must give back equal claims, compared member by member.
  base::Result<visit> back = verifyVisit(kKey, t, channel::testShare(), kNowTime);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, claims());
}

TEST(Visit, Verification) {
  const std::string good = token(claims());
  const std::string body = good.substr(0, good.find('.'));
  const std::string mac = good.substr(good.find('.') + 1);
  const std::string channel = channel::testShare().ChannelID;
  // Claims written by hand, signed with the right key.
  const auto raw = [](std::string_view json) { return linktoken::SignToken(kKey, json); };
  // Ends in a comma so that a row can append its own expiry. The "missing expiry" row cuts that
  // last character off to keep the JSON well formed.
  const std::string members =
      R"("v":1,"channel_id":")" + channel + R"(","revision":7,"zizuz_proof":"p","subject":"open",)";
  channel::Projection with_password = channel::testShare();
  with_password.PasswordHash = "$argon2id$v=19$m=8192,t=1,p=1$x$y";
  const std::string malformed = "visit capability is malformed";
  const std::string signature = "visit capability signature is invalid";
  const std::string invalid = "visit capability claims are invalid";
  const std::string policy = "visit capability policy is no longer active";
  struct Case {
    const char* name;
    std::string token;
    std::string want;  // error text, empty: verifies
    // Rows that leave this out verify against the plain test share; only the policy rows pass
    // with_password.
    channel::Projection share = channel::testShare();
  };
  // The malformed rows break the token's shape, with a MAC of 63 or 65 digits or a third part. The
  // row with another key is well shaped and fails on the signature instead. Upper-case MAC digits
  // verify.
  const Case cases[] = {
      {"as signed", good, ""},
      {"upper-case MAC", body + "." + base::ToUpperASCII(mac), ""},
      {"63 MAC digits", body + "." + mac.substr(1), malformed},
      {"65 MAC digits", good + "a", malformed},
      {"three parts", body + "." + mac + "." + mac, malformed},
      {"another key", *signVisit(std::string(32, 'o'), claims()), signature},
      {"extra member", raw("{" + members + R"("expires_at":1700003600,"x":1})"), invalid},
      {"trailing data", raw("{" + members + R"("expires_at":1700003600}{})"), invalid},
      {"trailing white space", raw("{" + members + R"("expires_at":1700003600} )"), ""},
      {"by hand", raw("{" + members + R"("expires_at":1700003600})"), ""},
      {"revision as text",
       raw(R"({"v":1,"channel_id":")" + channel +
           R"(","revision":"7","zizuz_proof":"p","subject":"open",)"
           R"("expires_at":1700003600})"),
       invalid},
      {"not an object", raw("[1]"), invalid},
      {"null", raw("null"), invalid},
      {"fractional expiry", raw("{" + members + R"("expires_at":1700003600.5})"), invalid},
      {"expiry beyond 64 bits", raw("{" + members + R"("expires_at":9223372036854775808})"),
       invalid},
      {"missing expiry", raw("{" + members.substr(0, members.size() - 1) + "}"),
       errVisitExpired.text()},
      {"version 2", *signVisit(kKey, {2, channel, 7, "p", "open", kNow + 60}), invalid},
      {"other channel",
       *signVisit(kKey, {1, "cccccccc-0000-4000-8000-000000000002", 7, "p", "open", kNow + 60}),
       invalid},
      {"revision 0", *signVisit(kKey, {1, channel, 0, "p", "open", kNow + 60}), invalid},
      {"no proof", *signVisit(kKey, {1, channel, 7, "", "open", kNow + 60}), invalid},
      {"expires this second", token(claims(kNow)), errVisitExpired.text()},
      {"expired before", token(claims(kNow - 1)), errVisitExpired.text()},
      {"expires a second later", token(claims(kNow + 1)), ""},
      {"share gained a password", good, policy, with_password},
      // Expiry is decided before the subject.
      {"expired and gained a password", token(claims(kNow)), errVisitExpired.text(), with_password},
  };
  for (const Case& c : cases) {
    base::Result<visit> got = verifyVisit(kKey, c.token, c.share, kNowTime);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().text();
      continue;
    }
    // Stops the whole test, because reading the error of a result that succeeded would have no
    // meaning.
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.want) << c.name;
  }
  base::Result<visit> expired =
      verifyVisit(kKey, token(claims(kNow)), channel::testShare(), kNowTime);
  ASSERT_FALSE(expired);
  // The table matches text only; callers recognise expiry with is(), so that has to hold for the
  // returned error as well.
  EXPECT_TRUE(expired.error().is(errVisitExpired));
}

}  // namespace
}  // namespace torvex::publicshares::visits
