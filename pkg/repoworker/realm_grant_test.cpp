/*
 * Checks the grant record's validation rules, its revoked form and the path it is stored under.
 * The rule cases share one valid active "rw" record: each case changes a new copy and compares the
 * exact error text, where an empty expectation means the record must pass. Since the validator
 * reports the first broken rule, a case that breaks two rules also pins their order. The remaining
 * tests compare a whole revoked record with its active source and try the path function with ids
 * that are not UUIDs.
 */
#include "pkg/repoworker/realm_grant.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace torvex::repoworker {
namespace {

constexpr char kRepo[] = "11111111-2222-4333-8444-555555555555";
constexpr char kOwner[] = "0d9e8f7a-6b5c-4d3e-9f2a-1b0c9d8e7f6a";
constexpr char kRecipient[] = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr char kRepoUUID[] = "5c3e0f1e-0000-4000-8000-00000000abcd";

// Must itself be valid, or the broken cases would no longer show which change caused the error. It
// is built anew on each call, so a change made by one case can't reach another.
RealmGrantRecord ActiveRW() {
  RealmGrantRecord r;
  r.schema = std::string(kRealmGrantSchema);
  r.repo_id = kRepo;
  r.owner_realm_id = kOwner;
  r.recipient_realm_id = kRecipient;
  r.access = "rw";
  r.state = "active";
  r.path_owner_policy = "first_committer";
  r.path_owner_cutoff_revision = 12;
  r.path_owner_repository_uuid = kRepoUUID;
  r.created_at = base::Time::FromUnix(1'700'000'000);
  r.updated_at = base::Time::FromUnix(1'700'000'100);
  return r;
}

struct GrantCase {
  std::string name;
  std::function<void(RealmGrantRecord&)> change;
  std::string want;  // empty: valid
};

// GoogleTest finds this by argument-dependent lookup and prints the case name on failure; a
// std::function member has no readable form of its own.
void PrintTo(const GrantCase& c, std::ostream* os) { *os << c.name; }

class GrantRuleTest : public ::testing::TestWithParam<GrantCase> {};

TEST_P(GrantRuleTest, Validate) {
  RealmGrantRecord r = ActiveRW();
  GetParam().change(r);
  base::Error err = validateRealmGrantRecord(r);
  if (GetParam().want.empty()) {
    EXPECT_FALSE(err) << err.text();
  } else {
    EXPECT_EQ(err.text(), GetParam().want);
  }
}

// Access and policy have to change together, because an "r" record that still names a policy is
// refused. The cutoff 12 and its UUID stay, so "active_r" also shows that a read-only grant may
// carry a boundary.
void ReadOnly(RealmGrantRecord& r) {
  r.access = "r";
  r.path_owner_policy.clear();
}

const char kIncarnation[] = "realm grant ownership incarnation is invalid";
const char kInvalid[] = "realm grant record is invalid";
const char kUUID[] = "realm grant record contains invalid UUID";
const char kPolicy[] = "realm grant path owner policy is invalid";
const char kRevoked[] = "revoked realm grant is invalid";

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores. "braced_ids" pins that a UUID in braces is accepted as an id.
INSTANTIATE_TEST_SUITE_P(
    RealmGrant, GrantRuleTest,
    ::testing::ValuesIn(std::vector<GrantCase>{
        {"active_rw", [](RealmGrantRecord&) {}, ""},
        {"active_r", ReadOnly, ""},
        {"revoked", [](RealmGrantRecord& r) { r = revokedRealmGrant(r, r.updated_at); }, ""},
        {"braced_ids", [](RealmGrantRecord& r) { r.repo_id = "{" + r.repo_id + "}"; }, ""},
        {"cutoff_zero_without_uuid",
         [](RealmGrantRecord& r) {
           // Zero is a present cutoff, not a missing one, and a cutoff may stand without a UUID.
           // The reverse, a UUID without a cutoff, is refused by the next case.
           r.path_owner_cutoff_revision = 0;
           r.path_owner_repository_uuid.clear();
         },
         ""},
        // The ownership rules come first, even before the schema.
        {"uuid_without_cutoff",
         [](RealmGrantRecord& r) {
           // The UUID is left in place while its cutoff goes. The schema is broken as well, so the
           // ownership message proves which rule is checked first.
           r.path_owner_cutoff_revision.reset();
           r.schema = "other";
         },
         kIncarnation},
        {"uuid_unparsable", [](RealmGrantRecord& r) { r.path_owner_repository_uuid = "uuid"; },
         kIncarnation},
        {"cutoff_negative", [](RealmGrantRecord& r) { r.path_owner_cutoff_revision = -1; },
         "realm grant ownership cutoff is invalid"},
        {"schema", [](RealmGrantRecord& r) { r.schema = "torvex.realm-grant/v2"; }, kInvalid},
        {"created_zero", [](RealmGrantRecord& r) { r.created_at = {}; }, kInvalid},
        {"updated_zero", [](RealmGrantRecord& r) { r.updated_at = {}; }, kInvalid},
        {"repo_id", [](RealmGrantRecord& r) { r.repo_id = "repo"; }, kUUID},
        {"owner", [](RealmGrantRecord& r) { r.owner_realm_id = ""; }, kUUID},
        {"recipient", [](RealmGrantRecord& r) { r.recipient_realm_id = "x"; }, kUUID},
        {"targets_owner", [](RealmGrantRecord& r) { r.recipient_realm_id = r.owner_realm_id; },
         "realm grant cannot target owner"},
        {"active_no_access", [](RealmGrantRecord& r) { r.access.clear(); },
         "active realm grant access is invalid"},
        {"active_access_w", [](RealmGrantRecord& r) { r.access = "w"; },
         "active realm grant access is invalid"},
        {"rw_without_policy", [](RealmGrantRecord& r) { r.path_owner_policy.clear(); }, kPolicy},
        {"rw_other_policy", [](RealmGrantRecord& r) { r.path_owner_policy = "owner"; }, kPolicy},
        {"r_with_policy",
         [](RealmGrantRecord& r) {
           // ReadOnly clears the policy, so it is put back afterwards; the mismatch with "r" is
           // then the only broken rule.
           ReadOnly(r);
           r.path_owner_policy = "first_committer";
         },
         kPolicy},
        {"revoked_with_access",
         [](RealmGrantRecord& r) {
           // Going through ReadOnly first leaves the access "r" as the only leftover in the
           // revoked record.
           ReadOnly(r);
           r.state = "revoked";
         },
         kRevoked},
        {"revoked_with_policy",
         [](RealmGrantRecord& r) {
           // Here the policy is the only leftover, since the access is cleared.
           r.state = "revoked";
           r.access.clear();
         },
         kRevoked},
        {"pending", [](RealmGrantRecord& r) { r.state = "pending"; }, kRevoked},
    }),
    [](const auto& info) { return info.param.name; });

TEST(RealmGrantTest, RevokedFormKeepsBoundaryAndCreation) {
  const RealmGrantRecord active = ActiveRW();
  const base::Time now = base::Time::FromUnix(1'800'000'000);
  RealmGrantRecord revoked = revokedRealmGrant(active, now);
  RealmGrantRecord want = active;
  want.state = "revoked";
  want.access.clear();
  want.path_owner_policy.clear();
  want.updated_at = now;
  // Compares all members, so a change to created_at, an id or the boundary would fail here too.
  EXPECT_EQ(revoked, want);
  base::Result<std::string> text = base::json::EncodeCompact(revoked);
  ASSERT_TRUE(text);
  // Members emptied by the revocation must vanish from the JSON altogether, while the cutoff 12 is
  // still written.
  EXPECT_EQ(text->find("\"access\""), std::string::npos);
  EXPECT_EQ(text->find("\"path_owner_policy\""), std::string::npos);
  EXPECT_NE(text->find("\"path_owner_cutoff_revision\":12"), std::string::npos);
}

TEST(RealmGrantTest, Path) {
  // The trailing slash must not give a double slash in the result.
  base::Result<std::string> p = realmGrantPath("/srv/wc/", kRepo, kRecipient);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(*p, std::string("/srv/wc/admin/grants/") + kRepo + "/" + kRecipient + ".json");

  // Both ids are bad here, so the message shows that repo_id is checked first.
  base::Result<std::string> bad = realmGrantPath("/srv/wc", "../x", "../y");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "realm grant repo_id must be UUID");
  bad = realmGrantPath("/srv/wc", kRepo, "../../../etc/x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "realm grant recipient_realm_id must be UUID");
}

}  // namespace
}  // namespace torvex::repoworker
