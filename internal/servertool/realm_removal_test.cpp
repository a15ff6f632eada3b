/*
 * Tests the steps around a removal: comparing scopes, the coordinator's request and confirmation,
 * and the later sweep of recovery data. The coordinator gets a store on disk and callbacks that
 * read the fixture's vectors at call time, so a test changes the realm's scope by changing a
 * vector. Its execute callback saves an empty manifest and advances the stored state to completed,
 * counting its runs. The sweep test needs no coordinator and works on a saved manifest and chosen
 * times.
 */
#include "internal/servertool/realm_removal.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.hpp"
#include "base/files_testing.hpp"
#include "internal/servertool/recovery_cleanup.hpp"
#include "pkg/repoworker/recovery_keys.hpp"

namespace torvex::servertool {
namespace {

namespace rw = repoworker;

constexpr std::string_view kOp = "11111111-2222-4333-8444-555555555555";
const std::string kRealm = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
const std::string kOther = "bbbbbbbb-bbbb-4ccc-8ddd-eeeeeeeeeeee";
const std::string kC1 = "c1000000-0000-4000-8000-000000000000";
const std::string kC2 = "c2000000-0000-4000-8000-000000000000";
const std::string kRepo = "d1000000-0000-4000-8000-000000000000";

TEST(RealmRemovalScopeTest, OrderIgnoredLengthCounts) {
  EXPECT_TRUE(sameRealmRemovalIDs({kC2, kC1}, {kC1, kC2}));
  // Duplicates count: two entries against one differ even though the set of ids is the same.
  EXPECT_FALSE(sameRealmRemovalIDs({kC1, kC1}, {kC1}));
  EXPECT_FALSE(sameRealmRemovalIDs({kC1}, {kC2}));
  EXPECT_TRUE(sameRealmRemovalScope({{kC1, kC2}, {kRepo}, {}}, {{kC2, kC1}, {kRepo}, {}}));
  // The repository is in both scopes but in different lists, once as second and once as third, so
  // comparing a merged list would wrongly match.
  EXPECT_FALSE(sameRealmRemovalScope({{kC1}, {kRepo}, {}}, {{kC1}, {}, {kRepo}}));
}

// The callbacks capture `this`, so copies of the coordinator made in a test still read this
// fixture's vectors.
class CoordinatorTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!results_.empty()) std::filesystem::remove_all(results_);
  }

  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("coordinator-");
    ASSERT_TRUE(dir);
    results_ = *dir;
    c_.Store.Root = results_ + "/realm-removals";
    c_.Store.OTPPepper = std::string(32, 'p');
    c_.Store.TTL = std::chrono::hours(1);
    c_.Store.Attempts = 3;
    c_.Manifests.Root = results_ + "/recovery-manifests";
    // Gives no clients; the coordinator has to add those from ActiveClients, as the first test
    // checks.
    c_.SnapshotScope = [this](const std::string&) -> base::Result<rw::RealmRemovalScope> {
      return rw::RealmRemovalScope{{}, owned_, {}};
    };
    c_.ActiveClients = [this](const std::string&) -> base::Result<std::vector<std::string>> {
      return clients_;
    };
    // A stand-in executor: the removal runs to its end with an empty manifest.
    c_.Execute = [this](const base::Context&, const rw::RealmRemovalRecord& r) -> base::Error {
      ++runs_;
      // Dereferences `confirmed_at`, so this callback may be run only with a confirmed record.
      rw::RecoveryManifest m{std::string(rw::kRecoveryManifestSchema), r.operation_id, r.realm_id,
                             {}, *r.confirmed_at, *r.confirmed_at, *r.confirmed_at};
      if (base::Error err = c_.Manifests.Save(m)) return err;
      // Walks the states in order, reloading before each move. From "deleting" all three moves
      // apply, one after the other; from "completed" none matches, so a repeat run just saves the
      // manifest again.
      for (auto [from, to] : {std::pair{rw::kRemovalDeleting, rw::kRemovalRecoveryReady},
                              {rw::kRemovalRecoveryReady, rw::kRemovalRevokeAllClients},
                              {rw::kRemovalRevokeAllClients, rw::kRemovalCompleted}}) {
        if (c_.Store.Load(r.operation_id)->state != from) continue;
        if (auto done = c_.Store.Advance(r.operation_id, from, to); !done) return done.error();
      }
      return {};
    };
    session_.ClientID = kC1;
    session_.RealmID = kRealm;
  }

  // Reads the code from the mail the store keeps for the operation, since Request returns the
  // record without it.
  std::string Code() { return rw::loadMail(c_.Store.mailPath(kOp))->otp; }

  std::string results_;
  // In reverse order on purpose, so that the stored scope shows whether the ids were sorted.
  std::vector<std::string> clients_{kC2, kC1};
  std::vector<std::string> owned_;
  int runs_ = 0;
  rw::Session session_;
  realmRemovalCoordinator c_;
  base::Context ctx_ = base::Background();
  rw::RealmRemovalRequest request_{"owner@example.org", false, "ssh-ed25519 AAAA"};
};

TEST_F(CoordinatorTest, RequestConfirmAndResume) {
  base::Result<rw::RealmRemovalRecord> r = c_.Request(ctx_, session_, kOp, request_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->scope.ClientIDs, (std::vector<std::string>{kC1, kC2}));

  auto wrong = c_.Confirm(ctx_, session_, kOp, "WRONG");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "realm removal OTP invalid");
  // The store starts with 3 attempts and the wrong code costs one.
  EXPECT_EQ(c_.Store.Load(kOp)->attempts_left, 2);

  rw::Session other = session_;
  other.RealmID = kOther;
  // The code is right here, so the refusal comes from the session's realm alone.
  EXPECT_EQ(c_.Confirm(ctx_, other, kOp, Code()).error().text(),
            "realm removal operation does not belong to authenticated realm");

  // Drops kC1 and leaves kC2, so the current scope no longer equals the one stored with the
  // request.
  clients_.pop_back();
  EXPECT_EQ(c_.Confirm(ctx_, session_, kOp, Code()).error().text(),
            "realm removal scope changed; start a new request");
  EXPECT_EQ(c_.Store.Load(kOp)->attempts_left, 2);  // no attempt spent
  // Restored in the other order, which must still count as the same scope.
  clients_ = {kC1, kC2};

  auto done = c_.Confirm(ctx_, session_, kOp, Code());
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->first.state, rw::kRemovalCompleted);
  EXPECT_TRUE(done->second.archives.empty());

  // A completed removal runs the executor once more and answers the same.
  auto again = c_.Confirm(ctx_, session_, kOp, "anything");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->second, done->second);
  // One run for the first successful confirmation and one for the repeat; none of the refused
  // confirmations reached the executor.
  EXPECT_EQ(runs_, 2);
}

TEST_F(CoordinatorTest, Refusals) {
  ASSERT_TRUE(c_.Request(ctx_, session_, kOp, request_));
  rw::RealmRemovalRequest changed = request_;
  changed.notification_email = "else@example.org";
  // Same operation id with another address: an id stays bound to the request it was first used
  // for.
  EXPECT_EQ(c_.Request(ctx_, session_, kOp, changed).error().text(),
            "realm removal operation conflicts with prior request");
  // Uses up the 3 attempts, after which even the right code is refused because the record has
  // expired.
  for (int i = 0; i < 3; ++i) (void)c_.Confirm(ctx_, session_, kOp, "WRONG");
  EXPECT_EQ(c_.Confirm(ctx_, session_, kOp, Code()).error().text(),
            "realm removal cannot resume from state \"expired\"");

  realmRemovalCoordinator bare = c_;
  bare.ActiveClients = nullptr;
  // Takes an unused operation id, so the missing service is the reason for the refusal and not a
  // conflict with the earlier request.
  EXPECT_EQ(bare.Request(ctx_, session_, "21111111-2222-4333-8444-555555555555", request_)
                .error()
                .text(),
            "realm removal scope services are unavailable");
}

TEST(RecoverySweepTest, RemovesKeyThenManifestAtGraceEnd) {
  const base::testing::TempDir tmp("sweep-");
  const std::string& dir = tmp.path();
  // The manifest directory does not exist yet; a sweep then finds nothing and reports no error.
  auto [none, err] = reapRecoveryCapabilities(dir, base::Time::FromUnix(0));
  EXPECT_FALSE(err);
  EXPECT_TRUE(none.empty());

  const rw::RecoveryManifestStore manifests{dir + "/recovery-manifests"};
  const base::Time t = base::Time::FromUnix(1'900'000'000);
  // The last time lies ten seconds before `t`, yet nothing may be removed until `t`, so that time
  // is not what ends the grace period.
  rw::RecoveryManifest m{std::string(rw::kRecoveryManifestSchema), std::string(kOp), kRealm, {},
                         t, t, t.add(std::chrono::seconds(-10))};
  ASSERT_FALSE(manifests.Save(m));
  // One nanosecond short of the end the manifest has to stay; at exactly `t` it goes, so the
  // boundary itself counts as expired.
  auto [early, e1] = reapRecoveryCapabilities(dir, t.add(std::chrono::nanoseconds(-1)));
  EXPECT_FALSE(e1);
  EXPECT_TRUE(early.empty());
  auto [removed, e2] = reapRecoveryCapabilities(dir, t);
  EXPECT_FALSE(e2) << e2.text();
  // The sweep names the operations it removed. No recovery key was saved here, so a missing key
  // must not stop the manifest from being removed.
  EXPECT_EQ(removed, std::vector<std::string>{std::string(kOp)});
  EXPECT_TRUE(manifests.Load(kOp).error().is(base::ErrNotExist));
}

}  // namespace
}  // namespace torvex::servertool
