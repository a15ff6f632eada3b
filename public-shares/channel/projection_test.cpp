/*
 * Pins the rules and the written form of the two public projections. Share() and Upload() each
 * build a valid value, a table case changes it in one way, and the text of Validate() is compared
 * with the expected message. Cases that break two rules at once show which check must answer
 * first. A further test encodes a share projection, compares the exact JSON and decodes it
 * strictly back to an equal value.
 */
#include "public-shares/channel/projection.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "public-shares/manifest/share.hpp"

namespace torvex::publicshares::channel {
namespace {

// The "open share" case expects this verifier to pass, while "bad verifier" puts a single letter
// in its place.
constexpr const char* kVerifier =
    "$argon2id$v=19$m=65536,t=3,p=4$c2FsdHNhbHRzYWx0c2FsdA$"
    "ZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGRkZGQ";

// A closed share: two recipients and no password. Both lists need at least two entries, because
// the cases for repeated values copy entry 0 over entry 1.
Projection Share() {
  Projection p;
  p.Schema = std::string(kProjectionSchema);
  p.ChannelID = "cccccccc-0000-4000-8000-000000000001";
  p.Alias = "acme";
  p.Slug = "photos";
  p.State = "active";
  p.Recipients = {{std::string(64, 'a')}, {std::string(64, 'b')}};
  // The two ids have 16 characters and differ only in the last, so they count as distinct. The
  // second object has no size, which must be accepted too.
  p.Objects = {{"abcdefghij012345", "a.txt", 3}, {"abcdefghij012346", "b.txt", std::nullopt}};
  return p;
}

// Has one recipient because an empty list is refused for uploads, unlike for shares, where "open
// share" passes without any.
UploadProjection Upload() {
  UploadProjection p;
  p.Schema = std::string(kUploadProjectionSchema);
  p.ChannelID = "cccccccc-0000-4000-8000-000000000002";
  p.Alias = "acme";
  p.Slug = "drop";
  p.State = "active";
  p.Recipients = {{std::string(64, 'c')}};
  return p;
}

TEST(Projection, ChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(Projection&)> change;
    std::string want;  // empty: passes
  };
  // Six of the cases share this message, so the case name printed on failure is what tells them
  // apart.
  const std::string map = "public share projection object map is invalid";
  const std::string recipient = "public share projection recipient is invalid";
  // Some values are chosen to pass an early check and fail a later one. The non-ASCII public id is
  // 15 ASCII letters and digits plus one two-byte character, and gets the public id message
  // instead of the map message. Likewise 64 letters 'g' have the right length and get the hash
  // message, whereas 63 digits get the recipient message.
  const std::vector<Case> cases = {
      {"as built", [](Projection&) {}, ""},
      {"zero revision time, no objects", [](Projection& p) { p.Objects.clear(); }, ""},
      {"state", [](Projection& p) { p.State = "revoked"; },
       "public share projection schema or state is invalid"},
      {"schema before id",
       [](Projection& p) {
         // Both fields are wrong here, and the expected text names only the schema, so that check
         // has to run before the one for the id.
         p.Schema = "v1";
         p.ChannelID = "x";
       },
       "public share projection schema or state is invalid"},
      {"id in braces", [](Projection& p) { p.ChannelID = "{" + p.ChannelID + "}"; }, ""},
      {"id", [](Projection& p) { p.ChannelID = "nope"; },
       "public share projection channel_id must be UUID"},
      {"alias with slash", [](Projection& p) { p.Alias = "a/b"; },
       "realm alias must be a single path segment"},
      {"password and recipients", [](Projection& p) { p.PasswordHash = kVerifier; },
       "closed channel must not carry a shared password"},
      {"open share",
       [](Projection& p) {
         // The recipients have to go before a password is set, since the case above shows that the
         // two together are refused.
         p.Recipients.clear();
         p.PasswordHash = kVerifier;
       },
       ""},
      {"bad verifier",
       [](Projection& p) {
         p.Recipients.clear();
         p.PasswordHash = "x";
       },
       "public share projection password verifier is invalid"},
      {"257 recipients",
       [](Projection& p) {
         // All 257 hashes are the same, which also breaks the rule against repeats. Expecting the
         // size message therefore fixes the size check ahead of the duplicate check.
         p.Recipients.clear();
         for (int i = 0; i < 257; ++i) p.Recipients.push_back({std::string(64, 'a')});
       },
       "public share projection collection size is invalid"},
      {"revision 0", [](Projection& p) { p.DoNotFollow = 0; },
       "public share projection revision is invalid"},
      {"revision 1", [](Projection& p) { p.DoNotFollow = 1; }, ""},
      {"lower-case colour", [](Projection& p) { p.Branding.leading_color = "#ff6a00"; },
       "public share projection branding is invalid or non-canonical"},
      {"upper-case colour", [](Projection& p) { p.Branding.leading_color = "#FF6A00"; }, ""},
      {"same public id", [](Projection& p) { p.Objects[1].PublicID = p.Objects[0].PublicID; }, map},
      {"short public id", [](Projection& p) { p.Objects[0].PublicID = "abc"; }, map},
      {"blank name", [](Projection& p) { p.Objects[0].DisplayName = " \t"; }, map},
      {"name with line feed", [](Projection& p) { p.Objects[0].DisplayName = "a\nb"; }, map},
      {"name of 513 bytes", [](Projection& p) { p.Objects[0].DisplayName.assign(513, 'n'); }, map},
      {"name with a tab", [](Projection& p) { p.Objects[0].DisplayName = "a\tb"; }, ""},
      {"negative size", [](Projection& p) { p.Objects[0].Size = -1; },
       "public share projection object size is invalid"},
      {"non-ASCII public id",
       [](Projection& p) { p.Objects[0].PublicID = "abcdefghij01234\xc3\xa9"; },
       "public share projection public id is invalid"},
      {"upper-case recipient hash",
       [](Projection& p) { p.Recipients[0].InvitationHash = std::string(64, 'A'); }, ""},
      {"63 digits", [](Projection& p) { p.Recipients[0].InvitationHash.pop_back(); }, recipient},
      {"repeated hash", [](Projection& p) { p.Recipients[1] = p.Recipients[0]; }, recipient},
      {"not hex", [](Projection& p) { p.Recipients[0].InvitationHash = std::string(64, 'g'); },
       "public share projection recipient hash is invalid"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh value, so one change cannot leak into the next.
    Projection p = Share();
    c.change(p);
    // A passing projection gives an error with empty text, so one comparison serves both outcomes.
    EXPECT_EQ(p.Validate().text(), c.want) << c.name;
  }
}

TEST(Projection, WrittenForm) {
  Projection p = Share();
  // An empty object list is written as null, not left out, while the empty password hash and the
  // unset revision disappear from the text. Zero times are still written in full.
  p.Objects.clear();
  base::Result<std::string> text = base::json::EncodeCompact(p);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(
      *text,
      "{\"schema\":\"torvex.public-share-projection/v2\","
      "\"channel_id\":\"cccccccc-0000-4000-8000-000000000001\",\"alias\":\"acme\","
      "\"slug\":\"photos\",\"state\":\"active\",\"recipients\":[{\"invitation_sha256\":\"" +
          std::string(64, 'a') + "\"},{\"invitation_sha256\":\"" + std::string(64, 'b') +
          "\"}],\"objects\":null,\"branding\":{},"
          "\"updated_at\":\"0001-01-01T00:00:00Z\",\"revision_at\":\"0001-01-01T00:00:00Z\"}");
  Projection back;
  // Decode returns an error, so false means success. Strict mode runs on the encoder's own output,
  // and the comparison after it shows that null reads back as an empty list.
  ASSERT_FALSE(base::json::Decode(*text, back, base::json::Mode::kStrict));
  EXPECT_EQ(back, p);
}

TEST(UploadProjection, ChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(UploadProjection&)> change;
    std::string want;
  };
  // The id may be written as a URN or as 32 digits without hyphens. The 257 equal hashes again
  // expect the list message, not the one for a repeated recipient.
  const std::vector<Case> cases = {
      {"as built", [](UploadProjection&) {}, ""},
      {"schema", [](UploadProjection& p) { p.Schema.clear(); },
       "upload channel projection schema or state is invalid"},
      {"urn id", [](UploadProjection& p) { p.ChannelID = "urn:uuid:" + p.ChannelID; }, ""},
      {"32 digits", [](UploadProjection& p) { p.ChannelID = std::string(32, 'A'); }, ""},
      {"id", [](UploadProjection& p) { p.ChannelID = "z"; },
       "upload channel projection channel_id must be UUID"},
      {"slug", [](UploadProjection& p) { p.Slug = "a"; }, "slug must contain 3 to 64 characters"},
      {"no recipients", [](UploadProjection& p) { p.Recipients.clear(); },
       "upload channel projection recipient list is invalid"},
      {"257 recipients",
       [](UploadProjection& p) { p.Recipients.assign(257, {std::string(64, 'a')}); },
       "upload channel projection recipient list is invalid"},
      {"lower-case colour", [](UploadProjection& p) { p.Branding.leading_color = "#ff6a00"; },
       "upload channel projection branding is invalid or non-canonical"},
      {"repeated", [](UploadProjection& p) { p.Recipients.push_back(p.Recipients[0]); },
       "upload channel projection recipient is invalid"},
      {"not hex",
       [](UploadProjection& p) { p.Recipients[0].InvitationHash = std::string(64, '-'); },
       "upload channel projection recipient hash is invalid"},
      {"write blocked, no otp check", [](UploadProjection& p) { p.WriteBlocked = true; }, ""},
  };
  for (const Case& c : cases) {
    // Rebuilt for every case, as in the share test.
    UploadProjection p = Upload();
    c.change(p);
    EXPECT_EQ(p.Validate().text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace torvex::publicshares::channel
