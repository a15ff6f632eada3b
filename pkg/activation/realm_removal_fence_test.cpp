/*
 * Tests the removal of a realm in its two stages: a fence that freezes the list of clients, then
 * the revocation of exactly those clients. The record rules are checked first on records built in
 * memory. The fixture tests then go through Manager with a real store and svn repository, and
 * cover repeated calls, live sessions and a commit that fails halfway.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.hpp"
#include "pkg/activation/activation_testing.hpp"
#include "pkg/activation/manager.hpp"

namespace torvex::activation {
namespace {

using testing::FixedNow;
using testing::Id;
using testing::ReadFile;
using testing::Server;
using testing::Stored;

const std::string kReason = "realm removal confirmed";

// Fills in just the fields that validateRealmRemovalRecords reads; nothing is stored.
Record Rec(int client, int realm, std::string_view state, std::string reason = "") {
  Record r;
  r.client_id = Id(client);
  r.realm_id = Id(realm, 'r');
  r.state = std::string(state);
  r.revoke_reason = std::move(reason);
  return r;
}

// The realm under removal is number 1 in every case, so a record built with realm 2 must be
// ignored. An empty reason plays the fencing stage, kReason the revocation stage.
TEST(RealmRemovalRecordsTest, Rules) {
  struct Case {
    std::string name;
    std::vector<Record> records;
    std::vector<std::string> expected;
    std::string reason;
    std::string want;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"all states accepted", {Rec(1, 1, kStateStaged), Rec(2, 1, kStateActive),
                               Rec(3, 1, kStateExpired), Rec(4, 1, kStateRevoked)},
       {Id(1), Id(2), Id(3), Id(4)}, "", ""},
      {"unlisted live credential", {Rec(1, 1, kStateActive), Rec(2, 1, kStateStaged)}, {Id(1)}, "",
       "realm removal credential snapshot changed"},
      {"unlisted revoking credential", {Rec(2, 1, kStateRevoking, kReason)}, {}, kReason,
       "realm removal credential snapshot changed"},
      {"unlisted dead credential and other realms",
       {Rec(2, 1, kStateRevoked), Rec(3, 1, kStateExpired), Rec(4, 2, kStateActive)}, {}, "", ""},
      {"revoking while fencing", {Rec(1, 1, kStateRevoking, kReason)}, {Id(1)}, "",
       "realm removal client " + Id(1) + " is already being revoked"},
      {"revoking for the reason", {Rec(1, 1, kStateRevoking, kReason)}, {Id(1)}, kReason, ""},
      {"revoking for another reason", {Rec(1, 1, kStateRevoking, "lost")}, {Id(1)}, kReason,
       "realm removal client " + Id(1) + " has conflicting revoke reason"},
      {"unknown state", {Rec(1, 1, "weird")}, {Id(1)}, "",
       "realm removal client " + Id(1) + " is not revocable"},
      {"missing, first in order", {Rec(2, 1, kStateActive)}, {Id(1), Id(2), Id(3)}, "",
       "realm removal client " + Id(1) + " is missing"},
      {"listed client of another realm", {Rec(1, 2, kStateActive)}, {Id(1)}, "",
       "realm removal client " + Id(1) + " is missing"},
  };
  for (const Case& c : cases) {
    base::Error err = validateRealmRemovalRecords(c.records, Id(1, 'r'), c.expected, c.reason);
    // An empty error has empty text, so one comparison covers both accepted and refused cases.
    EXPECT_EQ(err.text(), c.want) << c.name;
  }
}

class RealmRemovalFenceTest : public ::testing::Test {
 protected:
  Server server{true};
  base::Context ctx = base::Background();
  std::string realm = Id(1, 'r');
  std::string op = Id(9, 'o');

  // Uses EXPECT_TRUE because GoogleTest's ASSERT macros return without a value and so cannot be
  // used in a function that returns one.
  onboarding::ActivationGrant Published(const Manager& m, int n) {
    onboarding::ActivationGrant g = testing::StageClient(server, m, n, 1, true);
    EXPECT_TRUE(m.Publish(ctx, g));
    return g;
  }
  std::string FencePath() const {
    return server.root() + "/realm-removal-fences/" + realm + ".json";
  }
};

TEST_F(RealmRemovalFenceTest, FenceIsWrittenOnceAndOnlyIdentically) {
  Manager m = server.NewManager();
  testing::StageClient(server, m, 1);
  testing::StageClient(server, m, 2);
  // Client 2 is staged but not listed, which counts as a changed snapshot, and the refusal must
  // leave no file behind.
  EXPECT_EQ(m.FenceRealmRemoval(realm, op, {Id(1)}).text(),
            "realm removal credential snapshot changed");
  EXPECT_FALSE(std::filesystem::exists(FencePath()));

  // The IDs are passed in reverse and stored in sorted order, so the order in which a caller lists
  // them makes no difference later.
  ASSERT_FALSE(m.FenceRealmRemoval(realm, op, {Id(2), Id(1)}));
  const std::string stored = ReadFile(FencePath());
  auto [fence, found, err] = m.RealmRemovalFenceForRealm(realm);
  ASSERT_FALSE(err) << err.text();
  ASSERT_TRUE(found);
  EXPECT_EQ(fence.client_ids, (std::vector<std::string>{Id(1), Id(2)}));
  EXPECT_EQ(fence.created_at, FixedNow());

  // With the clock an hour ahead, rewriting the fence would change created_at, so identical bytes
  // prove that the repeated call wrote nothing.
  m.SetClock([] { return FixedNow().add(std::chrono::hours(1)); });
  EXPECT_FALSE(m.FenceRealmRemoval(realm, op, {Id(1), Id(2)}));
  EXPECT_EQ(ReadFile(FencePath()), stored);
  EXPECT_EQ(m.FenceRealmRemoval(realm, op, {Id(1)}).text(),
            "realm removal conflicts with existing admission fence");
  EXPECT_EQ(m.FenceRealmRemoval(realm, Id(8, 'o'), {Id(1), Id(2)}).text(),
            "realm removal conflicts with existing admission fence");
  // The duplicate is reported instead of the conflict because the IDs are validated before the
  // existing fence is read.
  EXPECT_EQ(m.FenceRealmRemoval(realm, op, {Id(1), Id(1)}).text(),
            "realm removal fence contains duplicate client_id");
}

// A realm without clients can be fenced too. The null in the file has to load as an empty list, or
// the revocation below would find that the fence doesn't match.
TEST_F(RealmRemovalFenceTest, EmptyRealmFenceStoresNull) {
  Manager m = server.NewManager();
  ASSERT_FALSE(m.FenceRealmRemoval(realm, op, {}));
  EXPECT_NE(ReadFile(FencePath()).find("\"client_ids\": null"), std::string::npos);
  auto [fence, found, err] = m.RealmRemovalFenceForRealm(realm);
  EXPECT_FALSE(err) << err.text();
  EXPECT_TRUE(found);
  base::Result<std::vector<std::string>> revoked =
      m.RevokeRealmRemoval(ctx, realm, op, {}, kReason);
  ASSERT_TRUE(revoked) << revoked.error().text();
  EXPECT_TRUE(revoked->empty());
}

TEST_F(RealmRemovalFenceTest, RevokesFencedClientsAndSignalsTheirSessions) {
  Manager m = server.NewManager();
  onboarding::ActivationGrant a = Published(m, 1);
  onboarding::ActivationGrant b = Published(m, 2);
  // Makes sure there are keys to remove; otherwise the later check for an empty file would prove
  // nothing.
  ASSERT_NE(ReadFile(server.config.AuthorizedKeysFile), "");

  // A live lease of client 1, its pipe held open here.
  const std::string lease = server.root() + "/sessions/session-" + std::string(32, 'a');
  // The modes are set with chmod because those given by create_directories depend on the umask.
  std::filesystem::create_directories(lease);
  ::chmod((server.root() + "/sessions").c_str(), 0700);
  ::chmod(lease.c_str(), 0700);
  testing::WriteFile(lease + "/session.json",
                     R"({"schema": "torvex.session-lease/v1", "session_id": ")" +
                         std::string(32, 'a') + R"(", "operation_id": ")" + Id(1, 'o') +
                         R"(", "client_id": ")" + Id(1) + R"(", "realm_id": ")" + realm +
                         R"(", "started_at": "2030-01-02T03:04:05Z", "pid": 4})");
  ASSERT_EQ(::mkfifo((lease + "/revoke.fifo").c_str(), 0600), 0);
  // On Linux, opening a FIFO for reading and writing doesn't wait for a peer and gives the sender
  // a reader. O_NONBLOCK makes the read below fail instead of hanging if no byte was sent.
  base::Result<base::Fd> pipe = base::OpenFile(lease + "/revoke.fifo", O_RDWR | O_NONBLOCK);
  ASSERT_TRUE(pipe) << pipe.error().text();

  EXPECT_FALSE(m.RevokeRealmRemoval(ctx, realm, op, {Id(1), Id(2)}, kReason));  // no fence
  ASSERT_FALSE(m.FenceRealmRemoval(realm, op, {Id(1), Id(2)}));
  // The fence has to match the whole list; a part of it is not enough.
  EXPECT_EQ(m.RevokeRealmRemoval(ctx, realm, op, {Id(1)}, kReason).error().text(),
            "realm removal admission fence does not match operation");
  EXPECT_EQ(m.RevokeRealmRemoval(ctx, realm, op, {Id(1), Id(2)}, "a\nb").error().text(),
            "revoke reason must be 1..200 characters on one line");

  // The reversed list and the padded reason check that both are normalised: the result comes back
  // sorted, and the stored reason has no surrounding spaces.
  base::Result<std::vector<std::string>> revoked =
      m.RevokeRealmRemoval(ctx, realm, op, {Id(2), Id(1)}, " " + kReason + " ");
  ASSERT_TRUE(revoked) << revoked.error().text();
  EXPECT_EQ(*revoked, (std::vector<std::string>{Id(1), Id(2)}));
  for (const auto& g : {a, b}) {
    Record r = Stored(m, g);
    EXPECT_EQ(r.state, kStateRevoked);
    EXPECT_EQ(r.revoke_reason, kReason);
  }
  EXPECT_EQ(ReadFile(server.config.AuthorizedKeysFile), "");
  char byte = 0;
  // The session is told to stop by a single byte, R, written to its pipe.
  EXPECT_EQ(::read(pipe->get(), &byte, 1), 1);
  EXPECT_EQ(byte, 'R');

  // Both clients are revoked by now, so the repeated call has no targets and makes no commit.
  const long head = server.Head();
  revoked = m.RevokeRealmRemoval(ctx, realm, op, {Id(1), Id(2)}, kReason);
  ASSERT_TRUE(revoked) << revoked.error().text();
  EXPECT_TRUE(revoked->empty());
  EXPECT_EQ(server.Head(), head);
}

// Commits 1 and 2 publish the clients and commit 3 revokes client 1, so the fourth, which revokes
// client 2, is the one that fails.
TEST_F(RealmRemovalFenceTest, FailedRevocationResumesWithoutRepeating) {
  auto failing = std::make_shared<testing::FailingRunner>("commit", 4);  // two publishes, then one
  Manager m = server.NewManager(failing);
  onboarding::ActivationGrant a = Published(m, 1);
  onboarding::ActivationGrant b = Published(m, 2);
  ASSERT_FALSE(m.FenceRealmRemoval(realm, op, {Id(1), Id(2)}));

  base::Result<std::vector<std::string>> first =
      m.RevokeRealmRemoval(ctx, realm, op, {Id(1), Id(2)}, kReason);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().text().starts_with("revoke client " + Id(2) + ": "))
      << first.error().text();
  EXPECT_EQ(Stored(m, a).state, kStateRevoked);
  EXPECT_EQ(Stored(m, b).state, kStateRevoking);
  // Client 2 has lost its key although its revocation isn't finished, because access is rendered
  // from the marked records before the first revocation commit.
  EXPECT_EQ(ReadFile(server.config.AuthorizedKeysFile), "");

  failing->Disarm();
  const long head = server.Head();
  base::Result<std::vector<std::string>> again =
      m.RevokeRealmRemoval(ctx, realm, op, {Id(1), Id(2)}, kReason);
  ASSERT_TRUE(again) << again.error().text();
  // Client 1 was completed in the first run and is not reported again.
  EXPECT_EQ(*again, (std::vector<std::string>{Id(2)}));
  EXPECT_EQ(Stored(m, b).state, kStateRevoked);
  EXPECT_EQ(server.Head(), head + 1);  // only client 2's revocation was committed
}

}  // namespace
}  // namespace torvex::activation
