/*
 * Runs realm revocation against a test server with published clients and compares the returned
 * ids, the stored states, the authorized keys file and the repository's head revision. The head
 * shows how many commits a call made, which tells a repeated or refused call from one that did
 * work. A runner that fails at a chosen commit produces the interrupted run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "pkg/activation/activation_testing.hpp"
#include "pkg/activation/manager.hpp"

namespace torvex::activation {
namespace {

using testing::Id;
using testing::ReadFile;
using testing::Server;
using testing::Stored;

const std::string kReason = "laptop stolen";

class RevokeRealmTest : public ::testing::Test {
 protected:
  Server server{true};
  base::Context ctx = base::Background();
  std::string realm = Id(1, 'r');

  // Stages and publishes client n in realm r. It uses EXPECT because the ASSERT macros cannot be
  // used in a function that returns a value.
  onboarding::ActivationGrant Published(const Manager& m, int n, int r = 1) {
    onboarding::ActivationGrant g = testing::StageClient(server, m, n, r, true);
    EXPECT_TRUE(m.Publish(ctx, g));
    return g;
  }
};

TEST_F(RevokeRealmTest, RevokesEveryLiveClientOfTheRealmOnly) {
  Manager m = server.NewManager();
  onboarding::ActivationGrant a = Published(m, 1);
  onboarding::ActivationGrant b = Published(m, 2);
  onboarding::ActivationGrant other = Published(m, 3, 2);
  // Taken after the three publishes, so the differences below count revocation commits only.
  const long head = server.Head();

  // The blanks around the reason must be gone from the stored records checked below.
  base::Result<std::vector<std::string>> revoked = m.RevokeRealm(ctx, realm, " " + kReason + " ");
  ASSERT_TRUE(revoked) << revoked.error().text();
  EXPECT_EQ(*revoked, (std::vector<std::string>{Id(1), Id(2)}));
  EXPECT_EQ(server.Head(), head + 2);  // one commit per client
  for (const auto& g : {a, b}) {
    EXPECT_EQ(Stored(m, g).state, kStateRevoked);
    EXPECT_EQ(Stored(m, g).revoke_reason, kReason);
  }
  EXPECT_EQ(Stored(m, other).state, kStateActive);
  // The access files are rewritten as a whole, so the client of realm 2 must still have its line.
  EXPECT_NE(ReadFile(server.config.AuthorizedKeysFile).find(Id(3)), std::string::npos);

  // Nothing left: the result is empty and nothing is committed.
  revoked = m.RevokeRealm(ctx, realm, kReason);
  ASSERT_TRUE(revoked) << revoked.error().text();
  EXPECT_TRUE(revoked->empty());
  EXPECT_EQ(server.Head(), head + 2);
}

// Braces and capital letters are both accepted by the UUID parser. Compared as plain text this
// spelling would match no record, and the call would succeed with an empty list.
TEST_F(RevokeRealmTest, AnotherSpellingOfTheRealmIdRevokesTheSameClients) {
  Manager m = server.NewManager();
  onboarding::ActivationGrant a = Published(m, 1);
  std::string upper = realm;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  base::Result<std::vector<std::string>> revoked = m.RevokeRealm(ctx, "{" + upper + "}", kReason);
  ASSERT_TRUE(revoked) << revoked.error().text();
  EXPECT_EQ(*revoked, (std::vector<std::string>{Id(1)}));
  EXPECT_EQ(Stored(m, a).state, kStateRevoked);
}

TEST_F(RevokeRealmTest, RefusalsAndAnInterruptedRunFinishedByTheSameReason) {
  // Commits 1 and 2 publish the clients, 3 revokes client 1 and 4, for client 2, fails. The two
  // refused calls below commit nothing and so do not shift this count.
  auto failing = std::make_shared<testing::FailingRunner>("commit", 4);  // two publishes, then one
  Manager m = server.NewManager(failing);
  onboarding::ActivationGrant a = Published(m, 1);
  onboarding::ActivationGrant b = Published(m, 2);
  EXPECT_EQ(m.RevokeRealm(ctx, "realm-one", kReason).error().text(),
            "revoke realm_id must be a UUID");
  EXPECT_EQ(m.RevokeRealm(ctx, realm, "a\nb").error().text(),
            "revoke reason must be 1..200 characters on one line");

  base::Result<std::vector<std::string>> first = m.RevokeRealm(ctx, realm, kReason);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().text().starts_with("revoke client " + Id(2) + ": "))
      << first.error().text();
  EXPECT_EQ(Stored(m, a).state, kStateRevoked);
  EXPECT_EQ(Stored(m, b).state, kStateRevoking);
  // Both keys are gone although client 2 was not committed, because the access files are rewritten
  // before the first commit.
  EXPECT_EQ(ReadFile(server.config.AuthorizedKeysFile), "");

  failing->Disarm();
  // Client 1 is already revoked and passed over; client 2 is revoking for the first reason, so a
  // different one is refused and its record stays as it is.
  EXPECT_EQ(m.RevokeRealm(ctx, realm, "another reason").error().text(),
            "client " + Id(2) + " is not revocable from its current state");
  EXPECT_EQ(Stored(m, b).state, kStateRevoking);
  const long head = server.Head();
  base::Result<std::vector<std::string>> again = m.RevokeRealm(ctx, realm, kReason);
  ASSERT_TRUE(again) << again.error().text();
  // Only client 2 was left to finish, which gives one id and one new commit.
  EXPECT_EQ(*again, (std::vector<std::string>{Id(2)}));
  EXPECT_EQ(Stored(m, b).state, kStateRevoked);
  EXPECT_EQ(server.Head(), head + 1);
}

}  // namespace
}  // namespace torvex::activation
