// demo reap of the built torvex-admin as the state account: demo realms
// whose first activation lies a lifetime back removed for good by policy,
// the live realm left alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "pkg/activation/activation_testing.hpp"
#include "pkg/activation/manager.hpp"
#include "pkg/activation/records.hpp"
#include "pkg/onboarding/files_internal.hpp"
#include "pkg/onboarding/state.hpp"
#include "pkg/onboarding/store_testing.hpp"
#include "pkg/repoworker/authority_testing.hpp"
#include "pkg/repoworker/public_share_outbox.hpp"
#include "pkg/repoworker/realm_removal.hpp"
#include "pkg/repoworker/server_effects.hpp"
#include "public-shares/channel/store.hpp"
#include "tests/harness/public_share_seed.hpp"
#include "tests/harness/admin_state_fixture.hpp"

namespace torvex::e2e {
namespace {

namespace fs = std::filesystem;
namespace rw = repoworker;

// Sets up three demo realms with a lifetime of one hour, two of them past it and one fresh, and
// runs the reap command against them. The setup publishes clients through the activation manager,
// backdates their records, and adds onboarding bundles, repositories and a grant that crosses from
// an expired realm to the live one. Each realm's removal has an id derived from the realm id,
// which lets the tests find the stored record and lets an interrupted pass be taken up again. The
// tests then cover a full pass and its repeat, a run as root, a repository that cannot be deleted,
// kills at two points, and public shares.
constexpr const char* kFirstClient = "c1000000-0000-4000-8000-000000000001";
constexpr const char* kSecondClient = "c2000000-0000-4000-8000-000000000002";
constexpr const char* kLiveClient = "c3000000-0000-4000-8000-000000000003";
constexpr const char* kSecondRealm = "bbbbbbbb-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kLiveRealm = "cccccccc-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kOldBundle = "2c3d4e5f-0000-4000-8000-000000000001";
constexpr const char* kLiveBundle = "2c3d4e5f-0000-4000-8000-000000000002";
constexpr const char* kOwnedRepo = "d1000000-aaaa-4bbb-8ccc-000000000001";
constexpr const char* kLiveRepo = "d3000000-aaaa-4bbb-8ccc-000000000003";

class DemoReapE2E : public AdminStateE2E {
 protected:
  void Prepare() override {
    // New members go in front of a known one, which keeps the JSON valid. Another test removes the
    // demo member by this exact text, so the two must be changed together.
    ReplaceInConfig("\"worker_public_key_file\"", "\"demo\": {\"realm_ttl\": \"1h\"},\n\"worker_public_key_file\"");
    ReplaceInConfig("\"results_root\"", "\"deletion_retention_days\": 0, \"results_root\"");
    // The realm record from the base fixture is taken out and committed before any client is
    // published, so kRealm starts without one.
    Tool("svn", {"rm", "-q", wc() + "/admin/realms/" + std::string(kRealm) + ".json"});
    Tool("svn", {"commit", "-q", "-m", "no realm yet", wc()});
    // Loaded only after both edits, so that the config held here is the one the command will read.
    base::Result<serverconfig::Config> config =
        serverconfig::LoadFor(dir_ + "/etc/server.json", serverconfig::SecretActivation);
    ASSERT_TRUE(config) << config.error().text();
    config_ = *config;
    base::Result<activation::Manager> manager = activation::New(nullptr, config_.Activation);
    ASSERT_TRUE(manager) << manager.error().text();
    // One reading of the clock serves all ages, so the distances between them are exact.
    const base::Time now = base::Clock::SystemNow();
    // The first realm's only client activated two lifetimes back, the
    // second's one lifetime and a minute back, the live one's just now.
    Publish(*manager, kFirstClient, kRealm, 1, now.add(-std::chrono::hours(2)));
    // 61 minutes against a lifetime of 60 puts this realm just past the limit, with a minute to
    // spare.
    Publish(*manager, kSecondClient, kSecondRealm, 2,
            now.add(-std::chrono::minutes(61)));
    // Without a time, the record keeps the activation time that publishing gave it.
    Publish(*manager, kLiveClient, kLiveRealm, 3, std::nullopt);

    // A demo bundle whose realm ended more than the retention ago, and one
    // of the live realm.
    for (const auto& [request, activated] :
         {std::pair{kOldBundle, now.add(-std::chrono::hours(24 * 15 + 1))},
          std::pair{kLiveBundle, now}}) {
      // Both bundles name the live realm, so only their own times can tell them apart. The second
      // id is the request id with its first character replaced: 2c3d4e5f-... becomes 0c3d4e5f-....
      onboarding::Bundle b = onboarding::testing::AuthorizedBundle(
          request, "0" + std::string(request).substr(1), "", kLiveRealm, 0, activated,
          std::chrono::hours(1));
      // The helper builds an authorized bundle; state and activation time are set here to make it
      // an active one.
      b.Operation.State = std::string(onboarding::kStateActive);
      b.Operation.ActivatedAt = activated;
      // The origin is what marks the bundle as a demo one; its hashes are placeholders.
      b.DemoOrigin = onboarding::DemoOrigin{.Schema = std::string(onboarding::kDemoOriginSchema),
                                            .IPHash = "i",
                                            .UIDHash = "u",
                                            .EmailHash = "e",
                                            .CreatedAt = activated};
      // The file is named after the request id, which is how the tests look for it later. The call
      // returns an error value, so false means success.
      ASSERT_FALSE(onboarding::atomicWriteJSON(
          dir_ + "/onboarding/operations/" + std::string(request) + ".json", b));
    }

    // The first realm owns a repository with commits and holds a grant on
    // the live realm's repository.
    rw::testing::AuthorityRecords records(wc());
    records.Repository(kOwnedRepo, kRealm);
    records.Repository(kLiveRepo, kLiveRealm);
    // The live realm owns the repository and kRealm is the one granted access, so removing kRealm
    // must withdraw a grant on a repository that stays.
    records.Grant(kLiveRepo, kLiveRealm, kRealm, "rw");
    for (const char* repo : {kOwnedRepo, kLiveRepo}) {
      const std::string path = repos_ + "/" + repo;
      // Creation comes first because it writes a default svnserve.conf. The mkdir commits revision
      // 1, so neither repository is empty.
      Tool("svnadmin", {"create", path});
      Tool("svn", {"mkdir", "-q", "-m", "one", "file://" + path + "/one"});
      WriteText(path + "/conf/svnserve.conf", repoworker::svnserveConf(dir_ + "/repos-authz"));
    }
    repoworker::ServicePublisher rebuild;
    rebuild.ServiceWC = wc();
    rebuild.DataAuthzFile = dir_ + "/repos-authz";
    rebuild.Runner = std::make_shared<repoworker::SVNPublishRunner>("/usr/bin/svn", wc());
    // Derives the authz file from the records in the working copy, so it has to follow the
    // Repository and Grant calls above.
    auto rebuilt = rebuild.rebuildGrantAuthority();
    ASSERT_TRUE(rebuilt) << rebuilt.error().text();
    Tool("svn", {"add", "-q", "--force", wc()});
    Tool("svn", {"commit", "-q", "-m", "repositories", wc()});
  }

  // Takes a client through staging, proof and publishing, in that order, and then backdates its
  // activation if a time is given. The number n must be a single digit for the operation id to
  // keep its UUID form (2 gives 00000002-0000-4000-8000-000000000002), and calls must count up
  // from 1, because Key(n) reads keys_[n - 1].
  void Publish(const activation::Manager& manager, const std::string& client,
               const std::string& realm, int n, std::optional<base::Time> activated_at) {
    keys_.push_back(client_keys_.NewKey(std::to_string(n)));
    onboarding::ActivationGrant grant = activation::testing::Server::Grant(
        fmt::format("0000000{}-0000-4000-8000-00000000000{}", n, n), client, realm, keys_.back(),
        base::Clock::SystemNow().add(std::chrono::hours(1)));
    ASSERT_FALSE(manager.Stage(grant));
    ASSERT_FALSE(manager.RecordProof(grant.OperationID, grant.ClientID));
    base::Result<std::int64_t> published = manager.Publish(base::Background(), grant);
    ASSERT_TRUE(published) << published.error().text();
    if (!activated_at) return;
    // The age cannot be passed to Publish, so the stored record is read back, changed in this one
    // field and written again.
    const std::string path = manager.recordPath(grant.OperationID);
    activation::Record record;
    ASSERT_FALSE(base::json::Decode(ReadText(path), record, base::json::Mode::kLenient));
    record.activated_at = *activated_at;
    ASSERT_FALSE(activation::atomicWriteJSON(path, record, 0600));
  }

  // Opened on the directory where the command keeps its removals, so the tests read the very
  // records it wrote.
  rw::RealmRemovalStore Store() const {
    rw::RealmRemovalStore s;
    s.Root = dir_ + "/results/realm-removals";
    s.OTPPepper = std::string(32, 'x');
    s.TTL = std::chrono::hours(1);
    s.Attempts = 1;
    return s;
  }
  // A name-based UUID: the same realm gives the same id in each run, so a later pass meets the
  // earlier record. The prefix is part of the name and must match the one the command uses.
  static std::string Removal(const std::string& realm) {
    return base::NewSha1Uuid(base::kNamespaceOid, "torvex-demo-realm-expiry:" + realm).to_string();
  }
  // A record that cannot be loaded yields its error text, so a failed comparison shows the cause.
  std::string State(const std::string& realm) const {
    base::Result<rw::RealmRemovalRecord> r = Store().Load(Removal(realm));
    return r ? r->state : r.error().text();
  }
  // Returns the middle field of the public key, without type and comment. For "ssh-ed25519 AAAA 2"
  // the spaces are at 11 and 16, so 4 characters are taken from position 12: "AAAA".
  std::string Key(int n) const {
    const std::string& text = keys_[static_cast<std::size_t>(n - 1)].public_text;
    return text.substr(text.find(' ') + 1, text.rfind(' ') - text.find(' ') - 1);
  }
  // Reads the youngest revision through the repository URL, so changes that are only in the
  // working copy do not show.
  std::string Committed(const std::string& rel) {
    return Tool("svn", {"cat", "file://" + dir_ + "/svc-repo/" + rel});
  }
  // A missing member gives "<absent>" and not an empty list, so a test that expects no entries
  // fails if the member is left out.
  static std::vector<std::string> Strings(const base::json::Value& doc, std::string_view name) {
    std::vector<std::string> out;
    const base::json::Value* list = doc.find(name);
    if (list == nullptr) return {"<absent>"};
    for (const base::json::Value& v : list->array()) out.push_back(v.string());
    return out;
  }

  serverconfig::Config config_;
  // Held in publishing order, one per call of Publish.
  std::vector<activation::testing::Key> keys_;
};

TEST_F(DemoReapE2E, RemovesTheExpiredRealmsOnceAndLeavesTheLiveOne) {
  Outcome run = AsState({"demo", "reap"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Everything before the realm lists is compared literally, which also fixes the order of the
  // members.
  EXPECT_EQ(run.out.substr(0, run.out.find("\"expired_realms\"")),
            "{\"schema\":\"torvex.demo-reap-result/v1\",\"status\":\"ok\",");
  const base::json::Value doc = Document(run);
  // The lists are compared in order, with kRealm ahead of kSecondRealm.
  const std::vector<std::string> expired = {kRealm, kSecondRealm};
  EXPECT_EQ(Strings(doc, "expired_realms"), expired);
  EXPECT_EQ(Strings(doc, "removed_realms"), expired);
  EXPECT_NE(run.out.find("\"pruned_records\":1}"), std::string::npos) << run.out;
  EXPECT_FALSE(fs::exists(dir_ + "/onboarding/operations/" + std::string(kOldBundle) + ".json"));
  EXPECT_TRUE(fs::exists(dir_ + "/onboarding/operations/" + std::string(kLiveBundle) + ".json"));

  for (const char* realm : {kRealm, kSecondRealm}) EXPECT_EQ(State(realm), "completed") << realm;
  // The live realm was not even begun: it has no removal record.
  EXPECT_FALSE(fs::exists(Store().Root + "/" + Removal(kLiveRealm) + ".json"));
  // The owned repository is gone; a demo server keeps no deletion archive,
  // so the manifest lists none, and a policy removal has no recovery key.
  EXPECT_FALSE(fs::exists(repos_ + "/" + kOwnedRepo));
  const std::string manifest =
      ReadText(dir_ + "/results/recovery-manifests/" + Removal(kRealm) + ".json");
  EXPECT_NE(manifest.find("\"archives\": null"), std::string::npos) << manifest;
  EXPECT_FALSE(fs::exists(dir_ + "/results/recovery-keys/" + Removal(kRealm) + ".json"));
  // The grant on the live realm's repository is withdrawn in the service
  // repository; the live realm keeps its repository and its login.
  EXPECT_NE(Committed("admin/grants/" + std::string(kLiveRepo) + "/" + kRealm + ".json")
                .find("\"state\": \"revoked\""),
            std::string::npos);
  // A file at the top of every Subversion repository; its presence shows that the directory was
  // not emptied.
  EXPECT_TRUE(fs::exists(repos_ + "/" + kLiveRepo + "/format"));
  const std::string keys = ReadText(dir_ + "/act/authorized_keys");
  EXPECT_EQ(keys.find(Key(1)), std::string::npos);
  EXPECT_EQ(keys.find(Key(2)), std::string::npos);
  EXPECT_NE(keys.find(Key(3)), std::string::npos);
  EXPECT_NE(SvnAs(kLiveClient, {"ls", "svn+tvx://host/" + std::string(kLiveRepo)}).status, -1);

  // A second pass finds the same realms and removes nothing.
  const std::string head = Tool("svnlook", {"youngest", dir_ + "/svc-repo"});
  // The expired realms are still found, since their activation times have not changed, but their
  // completed removals are not repeated. The unchanged youngest revision proves that the second
  // pass committed nothing.
  Outcome again = AsState({"demo", "reap"});
  ASSERT_EQ(again.status, 0) << again.err;
  const base::json::Value second = Document(again);
  EXPECT_EQ(Strings(second, "expired_realms"), expired);
  EXPECT_EQ(Strings(second, "removed_realms"), std::vector<std::string>{});
  EXPECT_NE(again.out.find("\"removed_realms\":[],\"pruned_records\":0}"), std::string::npos)
      << again.out;
  EXPECT_EQ(Tool("svnlook", {"youngest", dir_ + "/svc-repo"}), head);
}

// One realm whose repository cannot be deleted keeps no later realm alive:
// the next is removed and the failure names the first.
// Run as root, the pass refuses the state account's service working copy
// and removes nothing.
TEST_F(DemoReapE2E, AsRootTheServiceWorkingCopyIsRefused) {
  // This bypasses AsState to keep root's uid. With sh -c, the word after the script becomes $0 and
  // dir_ becomes $1.
  Outcome run = RunInNamespace({"/bin/sh", "-c", kLibexecScript, "sh", dir_, admin_, "-config",
                                "/etc/torvex/server.json", "demo", "reap"});
  EXPECT_EQ(run.status, 75) << run.err;
  EXPECT_NE(run.err.find("but effective uid is 0"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
  // The refusal comes before any effect: repository and old bundle are untouched, and neither
  // expired realm has a removal record.
  EXPECT_TRUE(fs::exists(repos_ + "/" + kOwnedRepo));
  EXPECT_TRUE(fs::exists(dir_ + "/onboarding/operations/" + std::string(kOldBundle) + ".json"));
  for (const char* realm : {kRealm, kSecondRealm}) {
    EXPECT_FALSE(fs::exists(Store().Root + "/" + Removal(realm) + ".json")) << realm;
  }
}

TEST_F(DemoReapE2E, AStuckRealmDoesNotHoldBackTheNext) {
  const std::string stuck = repos_ + "/" + kOwnedRepo + "/db/stuck";
  fs::create_directories(stuck);
  WriteText(stuck + "/pinned", "root's");
  // A directory owned by root with mode 0755 does not let the state account unlink the file in it,
  // so the repository tree cannot be removed completely. The owner is changed after the file is
  // written.
  ASSERT_EQ(::chown(stuck.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(stuck.c_str(), 0755), 0);

  Outcome run = AsState({"demo", "reap"});
  // One failed realm fails the whole command and leaves stdout empty, even though the other realm
  // was removed.
  EXPECT_EQ(run.status, 75) << run.err;
  EXPECT_EQ(run.out, "");
  // rfind with position 0 can match only at the start, so this is a prefix test; the text after it
  // is left open.
  EXPECT_EQ(run.err.rfind("torvex-admin demo reap: demo realm " + std::string(kRealm) + ": ", 0),
            0u)
      << run.err;
  EXPECT_EQ(State(kSecondRealm), "completed");
  // The record stays at the step that failed, where a later pass can take it up.
  EXPECT_EQ(State(kRealm), "deleting");
  EXPECT_EQ(ReadText(dir_ + "/act/authorized_keys").find(Key(2)), std::string::npos);
  // The working copy is left clean for the next pass.
  EXPECT_EQ(Tool("svn", {"status", wc()}), "");
}

TEST_F(DemoReapE2E, ArgumentsAndAServerWithoutDemoRealms) {
  // The server still has its demo section here, so the usage error comes from the extra word
  // alone.
  Outcome extra = AsState({"demo", "reap", "now"});
  EXPECT_EQ(extra.status, 64);
  EXPECT_EQ(extra.err, "usage: torvex-admin [-config path] demo reap\n");
  ReplaceInConfig("\"demo\": {\"realm_ttl\": \"1h\"},\n", "");
  Outcome plain = AsState({"demo", "reap"});
  // 78 is the sysexits code for a configuration error, as 64 above is the one for wrong usage.
  EXPECT_EQ(plain.status, 78);
  EXPECT_EQ(plain.err, "torvex-admin demo reap: this server has no demo section\n");
}

// Killed while svn commits the first realm's repository deletion, then
// while it commits the withdrawal of the realm's grant: each rerun finishes
// from the stored record, with the scope it began with. (A demo server keeps
// no deletion archive, so svnadmin never dumps here.)
TEST_F(DemoReapE2E, KilledRemovalsFinishWithTheirFirstScope) {
  ReplaceInConfig("\"svn_binary\": \"/usr/bin/svn\"",
                  "\"svn_binary\": \"" + BlockingWrapper("svn", "repository", 1) + "\"");
  AsStateKilledWhenPaused({"demo", "reap"});
  // The helper's own assertions end only the helper, so the test has to stop itself here.
  if (HasFatalFailure()) return;
  EXPECT_EQ(State(kRealm), "deleting");
  // Kept for comparison at the end: scope and creation time must survive both kills.
  base::Result<rw::RealmRemovalRecord> begun = Store().Load(Removal(kRealm));
  ASSERT_TRUE(begun) << begun.error().text();
  EXPECT_EQ(begun->scope.OwnedRepoIDs, std::vector<std::string>{kOwnedRepo});

  // A repository the realm gained since is not in the removal's scope.
  const char* later = "d2000000-aaaa-4bbb-8ccc-000000000002";
  // The killed svn can leave the working copy locked and changes scheduled. Cleanup releases the
  // locks first, since revert needs an unlocked copy; without the revert, the next commit would
  // carry the killed pass's changes along.
  Tool("svn", {"cleanup", wc()});
  Tool("svn", {"revert", "-q", "-R", wc()});
  rw::testing::AuthorityRecords(wc()).Repository(later, kRealm);
  Tool("svn", {"add", "-q", "--force", wc()});
  Tool("svn", {"commit", "-q", "-m", "later repository", wc()});
  HandOver();

  // Cleared so that the next wrapper counts its calls from the beginning.
  fs::remove(dir_ + "/results/svn.calls");
  // This replaces the wrapper at the same path, so the config needs no edit until the real svn is
  // put back.
  BlockingWrapper("svn", "withdraw", 1);
  AsStateKilledWhenPaused({"demo", "reap"});
  if (HasFatalFailure()) return;
  // The repository deletion is finished now, but the grant is not yet withdrawn, so the removal
  // stands between the two.
  EXPECT_EQ(State(kRealm), "recovery_ready");
  EXPECT_FALSE(fs::exists(repos_ + "/" + kOwnedRepo));

  ReplaceInConfig(dir_ + "/libexec/svn", "/usr/bin/svn");
  Outcome run = AsState({"demo", "reap"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Both realms appear: kRealm because this pass completed it, kSecondRealm because the killed
  // passes had not removed it.
  EXPECT_EQ(Strings(Document(run), "removed_realms"),
            (std::vector<std::string>{kRealm, kSecondRealm}));
  EXPECT_EQ(State(kRealm), "completed");
  base::Result<rw::RealmRemovalRecord> done = Store().Load(Removal(kRealm));
  ASSERT_TRUE(done);
  // The later repository belongs to kRealm but does not enter the scope. An equal creation time
  // shows that the first record was continued and not replaced.
  EXPECT_EQ(done->scope, begun->scope);
  EXPECT_EQ(done->created_at, begun->created_at);
  EXPECT_NE(Committed("admin/grants/" + std::string(kLiveRepo) + "/" + kRealm + ".json")
                .find("\"state\": \"revoked\""),
            std::string::npos);
}

// With public shares on, a removed realm's shares are deleted and their
// pending mail removed; the live realm's share stays.
TEST_F(DemoReapE2E, PublicSharesOfARemovedRealmAreDeleted) {
  const std::string state = dir_ + "/results/public-shares";
  // The first two characters of the helper's text are cut because the member is placed ahead of
  // another one here, with its comma behind it.
  ReplaceInConfig("\"worker_public_key_file\"",
                  PublicSharesMember(dir_).substr(2) + ",\n\"worker_public_key_file\"");
  publicshares::channel::Store store;
  // Store and outbox must use the directories that the command gets from its config, or the seeded
  // shares would not be seen.
  store.Root = state;
  rw::PublicShareOutbox outbox;
  outbox.Root = state + "/outbox";

  const std::string mine = "5a000000-0000-4000-8000-000000000001";
  const std::string theirs = "5b000000-0000-4000-8000-000000000001";
  // The two shares differ in realm and repository, so the one that stays shows that the deletion
  // is limited to the removed realm.
  SeedShare(store, outbox, mine, kRealm, kOwnedRepo);
  SeedShare(store, outbox, theirs, kLiveRealm, kLiveRepo);
  HandOver();

  Outcome run = AsState({"demo", "reap"});
  ASSERT_EQ(run.status, 0) << run.err;
  base::Result<publicshares::channel::Record> deleted = store.load(mine);
  ASSERT_TRUE(deleted) << deleted.error().text();
  // The channel record itself remains, marked as deleted and without its manifest.
  EXPECT_EQ(deleted->State, "deleted");
  EXPECT_FALSE(deleted->Manifest);
  EXPECT_EQ(store.load(theirs)->State, "active");
  base::Result<std::vector<std::string>> jobs = rw::listRecordFiles(outbox.Root, false);
  ASSERT_TRUE(jobs);
  // Checked fatally because the next line takes the first job. The one left must belong to the
  // live realm's share.
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ(outbox.load((*jobs)[0])->channel_id, theirs);
}

}  // namespace
}  // namespace torvex::e2e
