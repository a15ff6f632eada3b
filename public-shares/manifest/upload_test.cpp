/*
 * Exercises Upload::Validate, its two small helpers and the compact JSON form. Table cases start
 * from a fresh sample(), apply a change and compare the error text, with empty text for success.
 * Some rules are then tried again by error identity, which must hold even where a prefix is added
 * to the text.
 */
#include "public-shares/manifest/upload.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "public-shares/slug/slug.hpp"

namespace torvex::publicshares::manifest {
namespace {

// The two repository ids differ only in their last group, and copying one over the other breaks
// just the same-repository rule. Kind stays empty, which counts as shelf.
Upload sample() {
  Upload u;
  u.OwnerRealm = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  u.AuthorityRepoID = "11111111-2222-4333-8444-555555555555";
  u.UploadRepoID = "11111111-2222-4333-8444-666666666666";
  u.Slug = "drop-box";
  u.Recipients = {"ann@example.org"};
  u.Collision = "deny";
  return u;
}

TEST(UploadValidate, RulesInOrder) {
  const struct {
    std::string name;
    std::function<void(Upload&)> change;
    std::string want;  // empty: valid
  } cases[] = {
      {"valid", [](Upload&) {}, ""},
      {"slots", [](Upload& u) { u.Kind = "slots"; }, ""},
      {"shelf", [](Upload& u) { u.Kind = "shelf"; }, ""},
      {"other policies", [](Upload& u) { u.Collision = "rename"; }, ""},
      {"message", [](Upload& u) { u.InvitationMessage = "a\xc2\x85"; },
       "invitation message contains a control character"},
      {"owner", [](Upload& u) { u.OwnerRealm = "x"; }, "owner_realm: not a UUID"},
      {"authority", [](Upload& u) { u.AuthorityRepoID = u.AuthorityRepoID + " "; },
       "authority_repo_id: not a UUID"},
      {"upload", [](Upload& u) { u.UploadRepoID = "11111111222243338444666666666666"; },
       "upload_repo_id: not a UUID"},
      {"same repo before a bad slug", [](Upload& u) {
         // Breaks two rules at once; the expected text shows that the repository comparison wins
         // over the slug rule.
         u.UploadRepoID = u.AuthorityRepoID;
         u.Slug = "Bad";
       }, "authority repository and upload repository must differ"},
      {"slug not normal", [](Upload& u) { u.Slug = "Drop-box"; }, "slug must already be normalized"},
      {"slug reserved", [](Upload& u) { u.Slug = "admin"; }, "slug: slug is reserved"},
      {"no recipients", [](Upload& u) { u.Recipients.clear(); },
       "upload channel requires a non-empty recipient list"},
      {"257 recipients", [](Upload& u) {
         // Removes the sample address so that the list holds exactly 257, one above the limit; the
         // numbering keeps the addresses distinct.
         u.Recipients.clear();
         for (int i = 0; i < 257; ++i) u.Recipients.push_back("r" + std::to_string(i) + "@x.org");
       }, "upload recipient list exceeds 256 addresses"},
      {"bad address", [](Upload& u) { u.Recipients.push_back("a@b@c"); },
       "recipients[1]: not an e-mail address"},
      {"duplicate", [](Upload& u) { u.Recipients.push_back(" ANN@example.org "); },
       "upload recipient list contains duplicate address"},
      {"empty policy", [](Upload& u) { u.Collision.clear(); },
       "collision_policy: unsupported value \"\""},
      {"policy case", [](Upload& u) { u.Collision = "Deny"; },
       "collision_policy: unsupported value \"Deny\""},
      {"kind case", [](Upload& u) { u.Kind = "Shelf"; },
       "upload channel kind must be shelf or slots"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Upload u = sample();
    c.change(u);
    const base::Error err = u.Validate();
    EXPECT_EQ(err ? err.text() : std::string(), c.want);
  }
  Upload same = sample();
  same.UploadRepoID = same.AuthorityRepoID;
  EXPECT_TRUE(same.Validate().is(ErrSameRepo));
  Upload none = sample();
  none.Recipients.clear();
  EXPECT_TRUE(none.Validate().is(ErrNoRecipients));
  Upload kind = sample();
  kind.Kind = "bin";
  EXPECT_TRUE(kind.Validate().is(ErrKind));
  // The slug error carries a field prefix in its text, yet must still match the slug package's
  // sentinel.
  Upload reserved = sample();
  reserved.Slug = "admin";
  EXPECT_TRUE(reserved.Validate().is(slug::ErrReserved));
}

TEST(UploadValidate, KindAndPolicyChecks) {
  EXPECT_EQ(NormalizeKind(""), "shelf");
  EXPECT_EQ(NormalizeKind("slots"), "slots");
  // Normalising does not fold case, so Validate goes on to refuse Shelf.
  EXPECT_EQ(NormalizeKind("Shelf"), "Shelf");
  EXPECT_TRUE(valid(CollisionPolicy("new_revision")));
  EXPECT_FALSE(valid(CollisionPolicy("")));
}

TEST(UploadEncoding, MemberOrderAndOmissions) {
  Upload u = sample();
  // The empty message, the empty kind and the false OTP flag are left out; the remaining members
  // follow the order of json_members.
  EXPECT_EQ(*base::json::EncodeCompact(u),
            R"({"owner_realm":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",)"
            R"("authority_repo_id":"11111111-2222-4333-8444-555555555555",)"
            R"("upload_repo_id":"11111111-2222-4333-8444-666666666666","slug":"drop-box",)"
            R"("recipients":["ann@example.org"],"collision_policy":"deny"})");
  u.InvitationMessage = "<Hi> & \xe2\x80\xa8";
  u.Kind = "slots";
  u.RequireOTP = true;
  // An empty list is still written, as []. Encoding does not validate, so an upload that Validate
  // would refuse can be used here.
  u.Recipients.clear();
  const std::string text = *base::json::EncodeCompact(u);
  // The first 64 bytes reach just into the name owner_realm, enough to show that the message comes
  // first and that the angle brackets, the ampersand and U+2028 are escaped.
  EXPECT_EQ(text.substr(0, 64),
            R"({"invitation_message":"\u003cHi\u003e \u0026 \u2028","owner_real)");
  EXPECT_NE(text.find(R"("slug":"drop-box","kind":"slots","recipients":[],"require_otp":true,)"),
            std::string::npos)
      << text;
  Upload back;
  ASSERT_FALSE(base::json::Decode(text, back));
  EXPECT_EQ(back, u);
}

}  // namespace
}  // namespace torvex::publicshares::manifest
