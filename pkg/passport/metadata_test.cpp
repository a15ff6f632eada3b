/*
 * Runs lock comments and altered Metadata values through the passport functions. One table pairs
 * comments with what ParseComment answers, another with what IsCanonicalComment answers, and
 * several forms the lenient reader accepts in the first are refused in the second. The last test
 * parses one valid passport and changes one member in each copy, so that a refusal has a single
 * cause. Canonical() supplies the valid comment that both tables and the last test use.
 */
#include "pkg/passport/metadata.hpp"

#include <gtest/gtest.h>

#include <string>

namespace torvex::passport {
namespace {

// The three ids differ in their first digit alone, so a mix-up between members would still show.
constexpr char kPassport[] = "0f0e0d0c-0b0a-4908-8706-050403020100";
constexpr char kInstance[] = "1f0e0d0c-0b0a-4908-8706-050403020100";
constexpr char kRealm[] = "2f0e0d0c-0b0a-4908-8706-050403020100";

// A canonical comment of an ordinary passport.
std::string Canonical() {
  // Members stand in the order of Metadata::json_members without white space; acquisition_id and
  // previous_token are left out because empty ones are omitted when written.
  return std::string(kCommentPrefix) + R"({"passport_id":")" + kPassport +
         R"(","instance_uid":")" + kInstance + R"(","realm_id":")" + kRealm +
         R"(","issued_at":"2026-05-01T10:00:00Z","expires_at":"2026-05-01T12:00:00Z",)"
         R"("hard_expires_at":"2026-05-02T10:00:00Z"})";
}

TEST(ParseComment, AcceptsOnlyPassportsWithTheRequiredMembers) {
  // Fragments without braces, so that a case can add members before, between or after them.
  const std::string ids = std::string(R"("passport_id":")") + kPassport +
                          R"(","instance_uid":")" + kInstance + "\"";
  const std::string times =
      R"("expires_at":"2026-05-01T12:00:00Z","hard_expires_at":"2026-05-02T10:00:00Z")";
  struct Case {
    const char* name;
    std::string comment;
    bool accepted;
  };
  const std::string p(kCommentPrefix);
  // Refusals come from the prefix, the JSON, a member of the wrong type or a required member that
  // is empty, missing or null. The accepted oddities matter as much: "desk-7" passes because ids
  // are not checked as UUIDs here, and issued_at may be absent because ParseComment does not ask
  // for it.
  const Case cases[] = {
      {"canonical", Canonical(), true},
      {"prefix only", p, false},
      {"no blank after the schema", "torvex.edit-passport/v1{" + ids + "," + times + "}", false},
      {"other letter case", "Torvex.Edit-Passport/v1 {" + ids + "," + times + "}", false},
      {"not an object", p + "[1]", false},
      {"text after the object", p + "{" + ids + "," + times + "} x", false},
      {"white space around and inside", p + "  { " + ids + " , " + times + " }\n", true},
      {"unknown member", p + "{" + ids + "," + times + R"(,"color":"red"})", true},
      {"names in other case", p + R"({"PASSPORT_ID":")" + kPassport + R"(","Instance_UID":")" +
                                  kInstance + "\"," + times + "}",
       true},
      {"empty passport id", p + R"({"passport_id":"","instance_uid":")" + kInstance + "\"," +
                                times + "}",
       false},
      {"missing instance", p + R"({"passport_id":")" + kPassport + "\"," + times + "}", false},
      {"null expiry", p + "{" + ids + R"(,"expires_at":null,"hard_expires_at":"2026-05-02T10:00:00Z"})",
       false},
      {"time not RFC 3339", p + "{" + ids + R"(,"expires_at":"tomorrow","hard_expires_at":"2026-05-02T10:00:00Z"})",
       false},
      {"member of the wrong type", p + "{" + ids + "," + times + R"(,"realm_id":7})", false},
      {"non-UUID passport id", p + R"({"passport_id":"desk-7","instance_uid":")" + kInstance +
                                   "\"," + times + "}",
       true},
      {"issued_at missing", p + "{" + ids + "," + times + "}", true},
      {"repeated member takes the last", p + R"({"passport_id":"x",)" + ids + "," + times + "}",
       true},
  };
  for (const Case& c : cases) {
    auto [m, ok] = ParseComment(c.comment);
    EXPECT_EQ(ok, c.accepted) << c.name;
    // A refused comment must leave nothing behind, even where valid ids were decoded before the
    // bad member.
    if (!ok) {
      EXPECT_EQ(m, Metadata{}) << c.name;
    }
  }
}

// Short ids such as "p" suffice, since parsing needs them only to be non-empty.
TEST(ParseComment, ReadsTheMembersAndTheOffsets) {
  auto [m, ok] = ParseComment(std::string(kCommentPrefix) + R"({"acquisition_id":"a","passport_id":"p",)"
                              R"("instance_uid":"i","previous_token":"t","realm_id":"r",)"
                              R"("issued_at":"2026-05-01T12:30:00+02:30",)"
                              R"("expires_at":"2026-05-01T05:00:00.5-05:00",)"
                              R"("hard_expires_at":"2026-05-01T10:00:00+00:00"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(m.acquisition_id, "a");
  EXPECT_EQ(m.previous_token, "t");
  EXPECT_EQ(m.realm_id, "r");
  // 12:30 at +02:30 is 10:00 UTC, and the offset is 2 * 60 + 30 = 150.
  EXPECT_EQ(m.issued_at.utc, *base::ParseRFC3339("2026-05-01T10:00:00Z"));
  EXPECT_EQ(m.issued_at.offset_minutes, 150);
  // West of UTC the offset is negative: 05:00:00.5 at -05:00 is 10:00:00.5 UTC, with -300 kept
  // beside it.
  EXPECT_EQ(m.expires_at.utc, *base::ParseRFC3339("2026-05-01T10:00:00.5Z"));
  EXPECT_EQ(m.expires_at.offset_minutes, -300);
  // "+00:00" is stored just like "Z", which is why the digits cannot be written back.
  EXPECT_EQ(m.hard_expires_at.offset_minutes, 0);
}

TEST(CanonicalComment, IsExactlyWhatTheClientMustWrite) {
  const std::string p(kCommentPrefix);
  struct Case {
    const char* name;
    std::string comment;
    bool canonical;
  };
  const Case cases[] = {
      {"canonical", Canonical(), true},
      {"offsets and a fraction kept as written",
       p + R"({"acquisition_id":"a","passport_id":"p","instance_uid":"i","previous_token":"<&>",)"
           R"("issued_at":"2026-05-01T12:30:00+02:30","expires_at":"2026-05-01T05:00:00.25-05:00",)"
           R"("hard_expires_at":"2026-05-02T10:00:00Z"})",
       false},
      {"escaped as the encoder does",
       p + R"({"acquisition_id":"a","passport_id":"p","instance_uid":"i","previous_token":"\u003c\u0026\u003e\n\u0001",)"
           R"("issued_at":"2026-05-01T12:30:00+02:30","expires_at":"2026-05-01T05:00:00.25-05:00",)"
           R"("hard_expires_at":"2026-05-02T10:00:00Z"})",
       true},
      {"unset issued_at written as the zero instant",
       p + R"({"passport_id":"p","instance_uid":"i","issued_at":"0001-01-01T00:00:00Z",)"
           R"("expires_at":"2026-05-01T12:00:00Z","hard_expires_at":"2026-05-02T10:00:00Z"})",
       true},
      {"issued_at left out", p + R"({"passport_id":"p","instance_uid":"i",)"
                                 R"("expires_at":"2026-05-01T12:00:00Z","hard_expires_at":"2026-05-02T10:00:00Z"})",
       false},
      {"blank after a colon", p + R"({"passport_id": "p","instance_uid":"i","issued_at":"0001-01-01T00:00:00Z",)"
                                  R"("expires_at":"2026-05-01T12:00:00Z","hard_expires_at":"2026-05-02T10:00:00Z"})",
       false},
      {"members in another order",
       p + R"({"instance_uid":"i","passport_id":"p","issued_at":"0001-01-01T00:00:00Z",)"
           R"("expires_at":"2026-05-01T12:00:00Z","hard_expires_at":"2026-05-02T10:00:00Z"})",
       false},
      {"zero offset as digits", p + R"({"passport_id":"p","instance_uid":"i","issued_at":"0001-01-01T00:00:00Z",)"
                                    R"("expires_at":"2026-05-01T12:00:00+00:00","hard_expires_at":"2026-05-02T10:00:00Z"})",
       false},
      {"trailing zeros in a fraction",
       p + R"({"passport_id":"p","instance_uid":"i","issued_at":"0001-01-01T00:00:00Z",)"
           R"("expires_at":"2026-05-01T12:00:00.500Z","hard_expires_at":"2026-05-02T10:00:00Z"})",
       false},
      {"extra member", p + R"({"passport_id":"p","instance_uid":"i","issued_at":"0001-01-01T00:00:00Z",)"
                           R"("expires_at":"2026-05-01T12:00:00Z","hard_expires_at":"2026-05-02T10:00:00Z","x":1})",
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsCanonicalComment(c.comment), c.canonical) << c.name;
  // The second case differs from the third only in how its token is escaped.
  auto [m, ok] = ParseComment(cases[1].comment);
  ASSERT_TRUE(ok);
  // Gives the token the decoded value of the third case; the encoder must then produce that case
  // byte for byte, offsets and fraction included.
  m.previous_token = "<&>\n\x01";
  EXPECT_EQ(CanonicalComment(m), cases[2].comment);
}

// Canonical() is issued at 10:00, expires at 12:00 and has its hard expiry at 10:00 the next day.
TEST(NamedChecks, LifetimeAndIdentity) {
  auto [m, ok] = ParseComment(Canonical());
  ASSERT_TRUE(ok);
  EXPECT_TRUE(HasConsistentLifetime(m));
  EXPECT_TRUE(HasParseableIdentity(m));
  EXPECT_TRUE(HasCanonicalIdentity(m));

  // Equality is allowed at this end: the hard expiry may coincide with the expiry.
  Metadata same_hard = m;
  same_hard.hard_expires_at = m.expires_at;
  EXPECT_TRUE(HasConsistentLifetime(same_hard));
  // Here equality is refused, as a passport must last longer than no time.
  Metadata same_issue = m;
  same_issue.expires_at = m.issued_at;
  EXPECT_FALSE(HasConsistentLifetime(same_issue));
  // The zero instant lies before expires_at, so the order alone would pass; the is_set test is
  // what refuses it.
  Metadata unissued = m;
  unissued.issued_at = Instant{};
  EXPECT_FALSE(HasConsistentLifetime(unissued));
  // One second early, 11:59:59 against 12:00:00, is enough to fail.
  Metadata hard_early = m;
  hard_early.hard_expires_at.utc = m.expires_at.utc.add(std::chrono::seconds(-1));
  EXPECT_FALSE(HasConsistentLifetime(hard_early));

  // Braces and capitals separate the two identity checks: a UUID parser takes them, the canonical
  // form does not.
  Metadata upper = m;
  upper.passport_id = "{0F0E0D0C-0B0A-4908-8706-050403020100}";
  EXPECT_TRUE(HasParseableIdentity(upper));
  EXPECT_FALSE(HasCanonicalIdentity(upper));
  Metadata named = m;
  named.passport_id = "desk-7";
  EXPECT_FALSE(HasParseableIdentity(named));
  // An empty realm_id would pass; once present it has to parse.
  Metadata bad_realm = m;
  bad_realm.realm_id = "r";
  EXPECT_FALSE(HasParseableIdentity(bad_realm));
  // HasParseableIdentity does not look at acquisition_id, so the capital "A" fails the canonical
  // check alone.
  Metadata bad_acquisition = m;
  bad_acquisition.acquisition_id = "A0000000-0000-4000-8000-000000000000";
  EXPECT_TRUE(HasParseableIdentity(bad_acquisition));
  EXPECT_FALSE(HasCanonicalIdentity(bad_acquisition));
}

}  // namespace
}  // namespace torvex::passport
