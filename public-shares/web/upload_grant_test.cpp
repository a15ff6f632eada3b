/*
 * Tests grants by building tokens by hand and checking which error verification stops at. Claims
 * and SubjectOf write the JSON and the subject independently of the code under test, so a change
 * of format shows up as a failure. The linktoken codec signs the well-formed tokens, while MacOver
 * signs raw text that the codec would have encoded. One channel, one key and one fixed clock serve
 * the tests.
 */
#include "public-shares/web/upload_grant.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "base/hmac.hpp"
#include "base/strings.hpp"
#include "public-shares/gate/token_hash.hpp"
#include "public-shares/linktoken/token.hpp"

namespace torvex::publicshares::web {
namespace {

const std::string kKey(32, 'k');
// A fixed clock lets the expiry cases sit exactly on the boundary second.
const base::Time kNow = base::Time::FromUnix(1'800'000'000);
constexpr std::string_view kEpoch = "0b1e5f6a-2c3d-4e5f-8a9b-0c1d2e3f4a5b";

// The channel lists invite-a and invite-b; invite-c is used below as an invitation it does not
// list.
channel::UploadProjection Channel() {
  channel::UploadProjection p;
  p.ChannelID = "dddddddd-0000-4000-8000-000000000001";
  p.Recipients = {{gate::TokenHash("invite-a")}, {gate::TokenHash("invite-b")}};
  return p;
}

// Writes the claims in the order verification's counterpart emits them. `extra` goes in verbatim
// before the closing brace, so it has to bring its own leading comma. Doubled braces are fmt's
// escape for literal ones.
std::string Claims(std::string_view subject, std::int64_t expires,
                   std::string_view channel = "dddddddd-0000-4000-8000-000000000001",
                   std::string_view extra = "") {
  return fmt::format(
      R"({{"v":1,"k":"upload","channel_id":"{}","subject":"{}","expires_at":{}{}}})", channel,
      subject, expires, extra);
}

// A token whose MAC is sound over any text, encoded or not.
std::string MacOver(std::string_view text) {
  // The MAC is taken over the text as it stands, without base64url encoding, so such a token gets
  // past the signature check and fails in the decoder behind it.
  const base::Sha256Digest mac = base::HmacSha256(kKey, text);
  return std::string(text) + "." +
         base::HexEncode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

// An empty `epoch` leaves the trailing colon in place, which still makes three subject parts.
std::string SubjectOf(std::string_view invitation, std::string_view epoch = kEpoch) {
  return "upload:" + gate::TokenHash(invitation) + ":" + std::string(epoch);
}

TEST(UploadGrantTest, SignedGrantVerifiesAndKeepsItsMemberOrder) {
  const uploadGrant claims{1, "upload", Channel().ChannelID, uploadSubject("invite-a", kEpoch),
                           kNow.unix_seconds() + 300};
  base::Result<std::string> token = signUploadGrant(kKey, claims);
  ASSERT_TRUE(token);
  // An Error tests true when it holds a failure, so false means the grant was accepted.
  EXPECT_FALSE(verifyUploadGrant(kKey, *token, "invite-a", Channel(), kNow));
  base::Result<std::string> json = linktoken::OpenToken(kKey, *token, "upload grant");
  ASSERT_TRUE(json);
  // Comparing the whole text pins the member order, the member names and the absence of
  // whitespace.
  EXPECT_EQ(*json, Claims(SubjectOf("invite-a"), kNow.unix_seconds() + 300));
}

TEST(UploadGrantTest, VerificationRefusesInItsOrder) {
  const std::int64_t later = kNow.unix_seconds() + 60;
  const std::string good = Claims(SubjectOf("invite-a"), later);
  const std::string sound = linktoken::SignToken(kKey, good);
  // A token is the encoded body, a dot and the MAC in hex; the cases below recombine these two
  // halves.
  const std::string body = sound.substr(0, sound.find('.'));
  const std::string mac = sound.substr(sound.find('.') + 1);
  struct Case {
    std::string name;
    std::string token;
    std::string invitation;
    std::string want;  // empty: accepted; "*": some decoder error
  };
  // Each refused case spoils one thing and keeps what is checked earlier sound, mostly by signing
  // the altered claims again with the right key, so the message tells which check stopped it. The
  // expiry pair shows the limit is exclusive: a grant expiring at 1800000000 is refused at that
  // second, one expiring at 1800000001 is accepted. An empty epoch is a subject error, since that
  // check runs before the UUID one. The invite-c grant matches its own invitation and fails only
  // on the recipient list.
  const std::vector<Case> cases = {
      {"sound", sound, "invite-a", ""},
      {"one part", body, "invite-a", "upload grant is malformed"},
      {"three parts", sound + ".x", "invite-a", "upload grant is malformed"},
      {"short mac", body + "." + mac.substr(1), "invite-a", "upload grant is malformed"},
      {"mac not hex", body + "." + std::string(64, 'z'), "invite-a", "*"},
      {"mac in upper case", body + "." + base::ToUpperASCII(mac), "invite-a", ""},
      {"other key", linktoken::SignToken(std::string(32, 'x'), good), "invite-a",
       "upload grant signature is invalid"},
      {"bad base64", MacOver("e30="), "invite-a", "*"},
      {"not base64 at all", MacOver("!!"), "invite-a", "*"},
      {"unknown member", linktoken::SignToken(kKey, Claims(SubjectOf("invite-a"), later,
                                                           Channel().ChannelID, R"(,"x":1)")),
       "invite-a", "upload grant claims are invalid"},
      {"trailing data", linktoken::SignToken(kKey, good + "{}"), "invite-a",
       "upload grant claims are invalid"},
      {"version 2",
       linktoken::SignToken(kKey, std::string(good).replace(good.find("\"v\":1"), 5, "\"v\":2")),
       "invite-a", "upload grant claims are invalid"},
      {"visit kind",
       linktoken::SignToken(kKey, std::string(good).replace(good.find("upload\","), 6, "visit_")),
       "invite-a", "upload grant claims are invalid"},
      {"another channel",
       linktoken::SignToken(kKey, Claims(SubjectOf("invite-a"), later,
                                         "dddddddd-0000-4000-8000-000000000002")),
       "invite-a", "upload grant claims are invalid"},
      {"expires this second",
       linktoken::SignToken(kKey, Claims(SubjectOf("invite-a"), kNow.unix_seconds())), "invite-a",
       "upload grant claims are invalid"},
      {"expires next second",
       linktoken::SignToken(kKey, Claims(SubjectOf("invite-a"), kNow.unix_seconds() + 1)),
       "invite-a", ""},
      {"two subject parts",
       linktoken::SignToken(kKey, Claims("upload:" + gate::TokenHash("invite-a"), later)),
       "invite-a", "upload grant subject is invalid"},
      {"recipient subject",
       linktoken::SignToken(kKey, Claims("recipient:" + gate::TokenHash("invite-a") + ":" +
                                             std::string(kEpoch), later)),
       "invite-a", "upload grant subject is invalid"},
      {"empty epoch", linktoken::SignToken(kKey, Claims(SubjectOf("invite-a", ""), later)),
       "invite-a", "upload grant subject is invalid"},
      {"four subject parts",
       linktoken::SignToken(kKey, Claims(SubjectOf("invite-a") + ":x", later)), "invite-a",
       "upload grant subject is invalid"},
      {"epoch not a uuid",
       linktoken::SignToken(kKey, Claims(SubjectOf("invite-a", "not-a-uuid"), later)), "invite-a",
       "upload grant epoch is invalid"},
      {"grant of A for B", sound, "invite-b", "upload grant is no longer authorized"},
      {"invitation left the channel",
       linktoken::SignToken(kKey, Claims(SubjectOf("invite-c"), later)), "invite-c",
       "upload grant is no longer authorized"},
  };
  for (const Case& c : cases) {
    const base::Error err = verifyUploadGrant(kKey, c.token, c.invitation, Channel(), kNow);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.text();
    } else if (c.want == "*") {
      EXPECT_TRUE(err) << c.name;
      // rfind with position 0 looks only at the start of the text. The message must not begin with
      // "upload grant", which shows that the error came from a decoder without fixing its wording.
      EXPECT_EQ(err.text().rfind("upload grant", 0), std::string::npos) << c.name << ": "
                                                                         << err.text();
    } else {
      EXPECT_EQ(err.text(), c.want) << c.name;
    }
  }
}

TEST(UploadGrantTest, AuthorizedOnlyForAListedInvitation) {
  channel::UploadProjection p = Channel();
  EXPECT_TRUE(uploadAuthorized("invite-a", p));
  EXPECT_TRUE(uploadAuthorized("invite-b", p));
  EXPECT_FALSE(uploadAuthorized("invite-c", p));
  EXPECT_FALSE(uploadAuthorized("", p));
  // A stored hash cut to its first 63 characters must not match, so a common prefix is not enough.
  p.Recipients[1].InvitationHash = gate::TokenHash("invite-b").substr(0, 63);
  EXPECT_FALSE(uploadAuthorized("invite-b", p));
  // A channel without recipients admits nobody; an empty list does not mean open to everyone.
  p.Recipients.clear();
  EXPECT_FALSE(uploadAuthorized("invite-a", p));
}

}  // namespace
}  // namespace torvex::publicshares::web
