/*
 * Runs the activation manager against a throwaway server directory and checks both the returned
 * errors and the files left behind. Most tests stage a grant, then move the manager's clock or
 * rewrite the stored record to reach a state that Stage alone does not produce. Refusals are
 * matched by their exact text or error identity, and several tests also confirm that a refusal
 * left the store as it was. The last test calls validateGrant directly, without a manager.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "pkg/activation/activation_testing.hpp"
#include "pkg/activation/manager.hpp"

namespace torvex::activation {
namespace {

using testing::FixedNow;
using testing::Id;
using testing::ReadFile;
using testing::Server;
using testing::WriteFile;

const base::Time kLater = testing::Later();

// The members depend on their order of declaration: key and manager are made from server, and
// grant is made from key. Moving one above what it uses would read an object that is not yet
// constructed.
class StageTest : public ::testing::Test {
 protected:
  Server server;
  testing::Key key = server.NewKey("a");
  Manager manager = server.NewManager();
  onboarding::ActivationGrant grant = Server::Grant(Id(1, 'o'), Id(1), Id(1, 'r'), key, kLater);

  Record Stored(const onboarding::ActivationGrant& g) { return testing::Stored(manager, g); }
};

TEST_F(StageTest, WritesStagedRecordAndKeyLine) {
  // The added spaces and newline must not reach the record, which shows that the canonical key is
  // what gets stored.
  grant.InstallationPublicKey = "  " + key.public_text + "\n";
  ASSERT_FALSE(manager.Stage(grant));
  Record r = Stored(grant);
  EXPECT_EQ(r.state, "staged");
  EXPECT_EQ(r.created_at, FixedNow());
  EXPECT_EQ(r.expires_at, kLater);
  EXPECT_EQ(r.installation_public_key, key.public_text);
  struct stat st {};
  ASSERT_EQ(::stat(manager.recordPath(grant.OperationID).c_str(), &st), 0);
  // The mask keeps only the permission bits, since st_mode also holds the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((server.root() + "/proofs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Cutting at the last space drops the key's own comment. The rendered line ends in one built
  // from the client ID instead.
  const std::string blob = key.public_text.substr(0, key.public_text.rfind(' '));
  EXPECT_EQ(ReadFile(server.config.AuthorizedKeysFile),
            "restrict,command=\"" + server.config.ClientEntryPath + " " + grant.OperationID + " " +
                grant.ClientID + "\" " + blob + " torvex:" + grant.ClientID + "\n");
  // A staged client can read only the proof path; the root section gives everyone an empty
  // permission.
  EXPECT_EQ(ReadFile(server.config.AuthzFile), "[/]\n* =\n\n[/proof]\n" + grant.ClientID + " = r\n");
}

TEST_F(StageTest, RepeatAcceptsSameIdentityAndRefusesAnother) {
  ASSERT_FALSE(manager.Stage(grant));
  // The second call finds the record by its operation ID and succeeds without staging anything
  // new.
  ASSERT_FALSE(manager.Stage(grant));
  onboarding::ActivationGrant other = grant;
  // The operation ID stays the same, so the stored record is found, but one differing field is
  // enough to break the identity.
  other.DeployRequestID = Id(2, 'd');
  EXPECT_EQ(manager.Stage(other).text(), "activation record conflicts with staged identity");
  other = grant;
  testing::Key second = server.NewKey("b");
  // Key and fingerprint change together, so the grant itself stays valid and the refusal comes
  // from the comparison with the record.
  other.InstallationPublicKey = second.public_text;
  other.InstallationFingerprint = second.fingerprint;
  EXPECT_EQ(manager.Stage(other).text(), "activation record conflicts with staged identity");
  // The refused grants must not have overwritten the first record.
  EXPECT_EQ(Stored(grant).deploy_request_id, grant.DeployRequestID);
}

TEST_F(StageTest, ExpiresStaleRecordsAndKeepsThemExpired) {
  onboarding::ActivationGrant soon = grant;
  // The deadline lies one minute after the fixed clock, so the grant can still be staged and
  // proven before time moves.
  soon.ExpiresAt = FixedNow().add(std::chrono::minutes(1));
  ASSERT_FALSE(manager.Stage(soon));
  // A receipt has to exist first, or its removal further down would prove nothing.
  ASSERT_FALSE(manager.RecordProof(soon.OperationID, soon.ClientID));
  ASSERT_TRUE(std::filesystem::exists(manager.receiptPath(soon.OperationID)));

  // The lambda holds soon by reference, so soon must stay alive and unchanged for as long as the
  // manager uses this clock.
  manager.SetClock([&] { return soon.ExpiresAt; });  // the deadline itself has passed
  onboarding::ActivationGrant next =
      Server::Grant(Id(2, 'o'), Id(2), Id(1, 'r'), server.NewKey("b"), kLater);
  // Staging an unrelated grant is what triggers the expiry of the first one.
  ASSERT_FALSE(manager.Stage(next));
  EXPECT_EQ(Stored(soon).state, "expired");
  EXPECT_FALSE(std::filesystem::exists(manager.receiptPath(soon.OperationID)));
  // The access files are rendered after the expiry, so the expired client's line is gone.
  EXPECT_EQ(ReadFile(server.config.AuthorizedKeysFile).find(soon.ClientID), std::string::npos);
  // The same grant again leaves it expired.
  ASSERT_FALSE(manager.Stage(soon));
  EXPECT_EQ(Stored(soon).state, "expired");
  EXPECT_EQ(manager.RecordProof(soon.OperationID, soon.ClientID).text(),
            "proof does not match one live staged or active client");
}

TEST_F(StageTest, RefusesKeyHeldByAnotherLiveClient) {
  ASSERT_FALSE(manager.Stage(grant));
  // The same key under another comment is the same key.
  onboarding::ActivationGrant twin = Server::Grant(Id(2, 'o'), Id(2), Id(2, 'r'), key, kLater);
  // Only the comment differs, so the fingerprint made for the original key is kept.
  twin.InstallationPublicKey = key.public_text.substr(0, key.public_text.rfind(' ')) + " other";
  const std::string before = ReadFile(server.config.AuthorizedKeysFile);
  base::Error err = manager.Stage(twin);
  EXPECT_EQ(err.text(), "activation key is already held by another client");
  // The key check runs before the record is written, so a refused grant leaves no record and the
  // key file stays the same.
  EXPECT_FALSE(std::filesystem::exists(manager.recordPath(twin.OperationID)));
  EXPECT_EQ(ReadFile(server.config.AuthorizedKeysFile), before);

  // A second operation of the same client may carry its key again.
  onboarding::ActivationGrant again = grant;
  // The new operation ID skips the existing-record path, so this reaches the key check and passes
  // because the client is the same.
  again.OperationID = Id(3, 'o');
  EXPECT_FALSE(manager.Stage(again));

  // The same judgement before anything is staged.
  EXPECT_TRUE(manager.CheckKeyAvailable(twin.ClientID, twin.InstallationPublicKey)
                  .is(ErrKeyHeldByAnotherClient));
  // The holder itself is not in conflict with its own key, whatever the comment.
  EXPECT_FALSE(manager.CheckKeyAvailable(grant.ClientID, twin.InstallationPublicKey));
  EXPECT_FALSE(manager.CheckKeyAvailable(twin.ClientID, server.NewKey("fresh").public_text));
}

TEST_F(StageTest, FenceAndSingleActivationRefuse) {
  // The fence is written straight to its path, as no removal is run in this test.
  RealmRemovalFence fence{std::string(kFenceSchema), Id(9, 'o'), grant.RealmID, {}, FixedNow()};
  const std::string fence_path =
      server.root() + "/realm-removal-fences/" + grant.RealmID + ".json";
  ASSERT_FALSE(atomicWriteJSON(fence_path, fence, 0600));
  EXPECT_EQ(manager.Stage(grant).text(), "activation realm is being removed");
  // With the two IDs in this order the fence fails to load. Stage must return that error instead
  // of treating the realm as free.
  fence.client_ids = {Id(2), Id(1)};
  ASSERT_FALSE(atomicWriteJSON(fence_path, fence, 0600));
  EXPECT_EQ(manager.Stage(grant).text(), "realm removal admission fence is invalid");
  // The fence has to go before the next part, which stages into the same realm.
  std::filesystem::remove(fence_path);
  EXPECT_FALSE(std::filesystem::exists(manager.recordPath(grant.OperationID)));

  server.config.SingleActivationPerRealm = true;
  // This manager is created after the setting is switched on, and works on the same server
  // directory as the first one.
  Manager demo = server.NewManager();
  ASSERT_FALSE(demo.Stage(grant));
  // A record in any state holds the realm.
  Record r = Stored(grant);
  r.state = "revoked";
  ASSERT_FALSE(atomicWriteJSON(manager.recordPath(grant.OperationID), r, 0600));
  // Client, operation and key are all new, so only the realm rule can refuse this grant.
  onboarding::ActivationGrant second =
      Server::Grant(Id(2, 'o'), Id(2), grant.RealmID, server.NewKey("b"), kLater);
  base::Error err = demo.Stage(second);
  EXPECT_TRUE(err.is(ErrRealmAlreadyActivated)) << err.text();
}

TEST_F(StageTest, ProofRulesAndCheck) {
  ASSERT_FALSE(manager.Stage(grant));
  // A malformed ID is refused before any record is looked up.
  EXPECT_EQ(manager.RecordProof("x", grant.ClientID).text(), "proof operation_id must be a UUID");
  EXPECT_EQ(manager.RecordProof(grant.OperationID, "x").text(), "proof client_id must be a UUID");
  // A well-formed but unknown operation keeps the not-found error, distinct from a proof that does
  // not match.
  EXPECT_TRUE(manager.RecordProof(Id(7, 'o'), grant.ClientID).is(base::ErrNotExist));
  EXPECT_EQ(manager.RecordProof(grant.OperationID, Id(7)).text(),
            "proof does not match one live staged or active client");
  // Staging alone writes no receipt.
  EXPECT_TRUE(manager.HasProof(grant).is(base::ErrNotExist));

  ASSERT_FALSE(manager.RecordProof(grant.OperationID, grant.ClientID));
  EXPECT_FALSE(manager.HasProof(grant));
  // A second proof five minutes later replaces the receipt, so its time moves forward too.
  base::Time later = FixedNow().add(std::chrono::minutes(5));
  manager.SetClock([&] { return later; });
  ASSERT_FALSE(manager.RecordProof(grant.OperationID, grant.ClientID));
  base::Result<Receipt> receipt = readReceipt(manager.receiptPath(grant.OperationID));
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->at, later);

  onboarding::ActivationGrant other = grant;
  // The operation ID still leads to the stored receipt, but that receipt names the original
  // client.
  other.ClientID = Id(7);
  EXPECT_EQ(manager.HasProof(other).text(), "possession receipt does not match activation");
  // The deadline is exclusive for both.
  manager.SetClock([&] { return grant.ExpiresAt; });
  // The receipt is still on disk, but HasProof checks the deadline before it reads one.
  EXPECT_EQ(manager.HasProof(grant).text(),
            "activation expired before possession proof was finalized");
  EXPECT_EQ(manager.RecordProof(grant.OperationID, grant.ClientID).text(),
            "proof does not match one live staged or active client");
}

TEST_F(StageTest, ActiveClientNeedsNoReceipt) {
  ASSERT_FALSE(manager.Stage(grant));
  Record r = Stored(grant);
  // Writing the state directly stands for the activation step, which this test does not run.
  r.state = "active";
  ASSERT_FALSE(atomicWriteJSON(manager.recordPath(grant.OperationID), r, 0600));
  EXPECT_FALSE(manager.RecordProof(grant.OperationID, grant.ClientID));
  EXPECT_FALSE(std::filesystem::exists(manager.receiptPath(grant.OperationID)));
}

TEST_F(StageTest, RealmQueries) {
  // An empty store gives an empty list, not an error.
  EXPECT_TRUE(manager.RealmActivations()->empty());
  const base::Time first = FixedNow().add(std::chrono::minutes(-10));
  // Client 3 comes before 1 and 2, and the earliest activation time belongs to a revoked record,
  // so neither row order nor live state can explain the expected results by accident.
  const struct {
    int n;
    int realm;
    const char* state;
    std::optional<base::Time> activated_at;
  } rows[] = {
      {3, 1, "active", FixedNow()}, {1, 1, "revoked", first}, {2, 1, "staged", std::nullopt},
      {4, 1, "expired", std::nullopt}, {5, 2, "revoking", std::nullopt},
  };
  for (const auto& row : rows) {
    // Each row gets its own key, or the key check would refuse it while an earlier row is live.
    onboarding::ActivationGrant g = Server::Grant(Id(row.n, 'o'), Id(row.n), Id(row.realm, 'r'),
                                                  server.NewKey(std::to_string(row.n)), kLater);
    ASSERT_FALSE(manager.Stage(g));
    Record r = Stored(g);
    r.state = row.state;
    r.activated_at = row.activated_at;
    ASSERT_FALSE(atomicWriteJSON(manager.recordPath(g.OperationID), r, 0600));
  }
  auto [at, found, err] = manager.RealmActivatedAt(Id(1, 'r'));
  ASSERT_FALSE(err);
  EXPECT_TRUE(found);
  // Client 1 was activated ten minutes before client 3, and its time counts although it is revoked
  // now.
  EXPECT_EQ(at, first);
  std::tie(at, found, err) = manager.RealmActivatedAt(Id(2, 'r'));
  // Realm 2 has a record but no activation time, so nothing is found and the time is zero.
  EXPECT_FALSE(found);
  EXPECT_TRUE(at.is_zero());
  // Staged client 2 counts along with active client 3, and the result is in ID order. The revoked
  // and expired clients are left out.
  EXPECT_EQ(*manager.ActiveClientsInRealm(Id(1, 'r')), (std::vector<std::string>{Id(2), Id(3)}));
  EXPECT_EQ(manager.ActiveClientsInRealm("realm").error().text(), "realm_id must be a UUID");

  // One damaged record fails every listing.
  WriteFile(server.root() + "/records/zz.json", "{}");
  EXPECT_EQ(manager.RealmActivations().error().text(), "unexpected activation schema \"\"");
  EXPECT_FALSE(manager.ActiveClientsInRealm(Id(1, 'r')));
}

TEST(GrantTest, ChecksIdsKeyFingerprintAndExpiry) {
  Server server;
  // The comment contains spaces, so a canonical key must keep everything after the blob.
  testing::Key key = server.NewKey("a", "laptop of ann");
  testing::Key rsa;
  {
    // This key is well formed and commented, so its type is the only ground for refusing it.
    rsa.private_path = server.dir() + "/key-rsa";
    (void)std::system(("/usr/bin/ssh-keygen -q -t rsa -b 1024 -N '' -C x -f " + rsa.private_path +
                       " >/dev/null 2>&1")
                          .c_str());
    rsa.public_text = ReadFile(rsa.private_path + ".pub");
  }
  const onboarding::ActivationGrant good =
      Server::Grant(Id(1, 'o'), Id(1), Id(1, 'r'), key, kLater);
  base::Result<std::string> canonical = validateGrant(good);
  ASSERT_TRUE(canonical) << canonical.error().text();
  EXPECT_EQ(*canonical, key.public_text);

  // Cutting at the last space would leave part of this comment, so the cut is made at its first
  // word, less one for the space before it.
  const std::string bare = key.public_text.substr(0, key.public_text.rfind("laptop") - 1);
  const std::string bad_key = "activation key must be one commented Ed25519 public key";
  // Each case spoils one field of a valid grant, so the expected message shows which check refused
  // it.
  const struct {
    const char* name;
    std::function<void(onboarding::ActivationGrant&)> change;
    std::string message;
  } cases[] = {
      {"operation id", [](auto& g) { g.OperationID = "op"; }, "activation operation_id must be a UUID"},
      {"deploy id", [](auto& g) { g.DeployRequestID = ""; }, "activation deploy_request_id must be a UUID"},
      {"client id", [](auto& g) { g.ClientID = "c"; }, "activation client_id must be a UUID"},
      {"realm id", [](auto& g) { g.RealmID = "r"; }, "activation realm_id must be a UUID"},
      {"options", [&](auto& g) { g.InstallationPublicKey = "restrict " + key.public_text; }, bad_key},
      {"no comment", [&](auto& g) { g.InstallationPublicKey = bare; }, bad_key},
      {"rsa", [&](auto& g) { g.InstallationPublicKey = rsa.public_text; }, bad_key},
      {"two lines",
       [&](auto& g) { g.InstallationPublicKey = key.public_text + "\n" + key.public_text; },
       bad_key},
      {"empty", [](auto& g) { g.InstallationPublicKey = ""; }, bad_key},
      {"fingerprint", [](auto& g) { g.InstallationFingerprint = "SHA256:x"; },
       "activation key fingerprint mismatch"},
      {"expiry", [](auto& g) { g.ExpiresAt = base::Time(); }, "activation expiry is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case keeps one change from leaking into the next.
    onboarding::ActivationGrant g = good;
    c.change(g);
    base::Result<std::string> result = validateGrant(g);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.message);
  }
}

}  // namespace
}  // namespace torvex::activation
