#include "pkg/repoworker/service_publisher.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.hpp"
#include "pkg/repoworker/authority.hpp"
#include "pkg/repoworker/realm_grant.hpp"
#include "pkg/repoworker/service_records.hpp"
#include "pkg/repoworker/svn_testing.hpp"

namespace torvex::repoworker {
namespace {

using testing::ReadText;
using testing::WriteText;

constexpr char kRepo[] = "11111111-2222-4333-8444-555555555555";
constexpr char kOtherRepo[] = "22222222-2222-4333-8444-555555555555";
constexpr char kOwner[] = "0d9e8f7a-6b5c-4d3e-9f2a-1b0c9d8e7f6a";
// Recipients in name order.
constexpr char kRecipientA[] = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr char kRecipientB[] = "bbbbbbbb-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr char kRecipientC[] = "cccccccc-bbbb-4ccc-8ddd-eeeeeeeeeeee";

const base::Time kMade = base::Time::FromUnix(1'700'000'000);
const base::Time kNow = base::Time::FromUnix(1'800'000'000, 250'000'000);

RealmGrantRecord Grant(std::string recipient, std::string access) {
  RealmGrantRecord r;
  r.schema = std::string(kRealmGrantSchema);
  r.repo_id = kRepo;
  r.owner_realm_id = kOwner;
  r.recipient_realm_id = std::move(recipient);
  r.access = access;
  r.state = "active";
  r.path_owner_policy = access == "rw" ? "first_committer" : "";
  r.path_owner_cutoff_revision = 4;
  r.created_at = kMade;
  r.updated_at = kMade;
  return r;
}

class RevokeGrantsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("revoke-grants-");
    ASSERT_TRUE(dir);
    publisher_.ServiceWC = *dir;
  }
  void TearDown() override { std::filesystem::remove_all(publisher_.ServiceWC); }

  std::string Put(const RealmGrantRecord& r) {
    base::Result<std::string> path =
        realmGrantPath(publisher_.ServiceWC, kRepo, r.recipient_realm_id);
    EXPECT_TRUE(path);
    EXPECT_FALSE(atomicJSON(*path, r));
    return *path;
  }
  RealmGrantRecord Get(const std::string& path) {
    RealmGrantRecord r;
    EXPECT_FALSE(decodeJSONFile(path, r));
    return r;
  }

  ServicePublisher publisher_;
};

TEST_F(RevokeGrantsTest, NoGrantsDirectoryIsNoChange) {
  base::Result<std::vector<std::string>> got = publisher_.revokeRepositoryGrants(kRepo, kNow);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->empty());
}

TEST_F(RevokeGrantsTest, RevokesActiveGrantsInNameOrderAndPassesOverTheRest) {
  const std::string b = Put(Grant(kRecipientB, "r"));
  const std::string a = Put(Grant(kRecipientA, "rw"));
  RealmGrantRecord already = revokedRealmGrant(Grant(kRecipientC, "r"), kMade);
  const std::string c = Put(already);
  const std::string c_text = ReadText(c);
  const std::string dir = std::filesystem::path(a).parent_path();
  std::filesystem::create_directories(dir + "/nested.json");
  WriteText(dir + "/notes.txt", "not a grant");

  base::Result<std::vector<std::string>> got = publisher_.revokeRepositoryGrants(kRepo, kNow);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (std::vector<std::string>{a, b}));
  EXPECT_EQ(Get(a), revokedRealmGrant(Grant(kRecipientA, "rw"), kNow));
  EXPECT_EQ(Get(b), revokedRealmGrant(Grant(kRecipientB, "r"), kNow));
  EXPECT_EQ(ReadText(c), c_text);  // not rewritten

  // A second pass finds nothing left to revoke.
  got = publisher_.revokeRepositoryGrants(kRepo, kNow);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

TEST_F(RevokeGrantsTest, ForeignOrBrokenGrantEndsThePassKeepingEarlierRewrites) {
  const std::string a = Put(Grant(kRecipientA, "r"));
  RealmGrantRecord foreign = Grant(kRecipientB, "r");
  const std::string b = Put(foreign);
  foreign.repo_id = kOtherRepo;
  ASSERT_FALSE(atomicJSON(b, foreign));
  const std::string c = Put(Grant(kRecipientC, "r"));

  base::Result<std::vector<std::string>> got = publisher_.revokeRepositoryGrants(kRepo, kNow);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrCanonicalRealmGrantInvalid));
  EXPECT_EQ(got.error().text(), "canonical realm grant is invalid");
  EXPECT_EQ(Get(a).state, "revoked");
  EXPECT_EQ(Get(c).state, "active");

  for (const std::string& broken :
       {std::string("{not json"), std::string(R"({"schema":"torvex.realm-grant/v1"})")}) {
    WriteText(b, broken);
    got = publisher_.revokeRepositoryGrants(kRepo, kNow);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(ErrCanonicalRealmGrantInvalid)) << got.error().text();
  }
}

TEST_F(RevokeGrantsTest, IdThatIsNoUUIDHasNoGrants) {
  // A directory that the id would point at outside admin/grants is never read.
  WriteText(publisher_.ServiceWC + "/admin/x.json", "{}");
  base::Result<std::vector<std::string>> got = publisher_.revokeRepositoryGrants("..", kNow);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->empty());
}

TEST(ServicePublisherTest, ClockIsNowOrTheSystemClock) {
  ServicePublisher p;
  const base::Time before = base::Clock::SystemNow();
  const base::Time t = p.now();
  EXPECT_GE(t, before);
  p.Now = [] { return kNow; };
  EXPECT_EQ(p.now(), kNow);
}

}  // namespace
}  // namespace torvex::repoworker
