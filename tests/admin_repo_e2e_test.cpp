// The repository commands of the built torvex-admin against real FSFS
// repositories, the service repository and backend records as a creation
// leaves them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pkg/repoworker/authority_testing.hpp"
#include "pkg/repoworker/server_effects.hpp"
#include "pkg/repoworker/service_publisher.hpp"
#include "pkg/repoworker/svn_publish.hpp"
#include "tests/harness/admin_state_fixture.hpp"

namespace torvex::e2e {
namespace {

namespace fs = std::filesystem;

// A second realm with its own client, used as the foreign owner in the scans and as the target of
// ownership transfers.
constexpr const char* kOtherRealm = "bbbbbbbb-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kOtherClient = "11111111-2222-4333-8444-777777777777";

// Operation and repository ids by a small number.
std::string Op(int n) { return fmt::format("0000000{}-0000-4000-8000-00000000000{}", n, n); }
// Like Op, this works for one digit only: Repo(2) starts with "20000000" and ends with
// "000000000002", while 10 would make both groups one character too long.
std::string Repo(int n) { return fmt::format("{}0000000-aaaa-4bbb-8ccc-00000000000{}", n, n); }

// Prepares two active realms with one client each. Tests add canonical records through records_,
// which writes into the service working copy, and backend records and repositories through Backend
// and Fsfs. Changes in the working copy reach the service repository only with Commit.
class AdminRepoE2E : public AdminStateE2E {
 protected:
  void Prepare() override {
    records_.emplace(wc());
    records_->Realm(kRealm);
    records_->Realm(kOtherRealm);
    records_->Client(kClient, kRealm);
    records_->Client(kOtherClient, kOtherRealm);
    Commit("realms");
  }
  void Commit(const std::string& message) {
    // With --force the add walks the whole working copy, which is already versioned, and picks up
    // new files at any depth, so callers need not name what they wrote.
    Tool("svn", {"add", "-q", "--force", wc()});
    Tool("svn", {"commit", "-q", "-m", message, wc()});
  }
  // Writes the record straight to the place where the tool looks for it, under the operation id as
  // file name. The name "R2" for repository 2 shows up again in the printed report.
  void Backend(int op, int repo, const std::string& stage, const std::string& realm = kRealm) {
    WriteText(dir_ + "/results/backend/" + Op(op) + ".json",
              "{\"operation_id\": \"" + Op(op) + "\", \"realm_id\": \"" + realm +
                  "\", \"name\": \"R" + std::to_string(repo) + "\", \"repo_id\": \"" + Repo(repo) +
                  "\", \"stage\": \"" + stage + "\"}\n",
              0600);
  }
  // An FSFS repository with `revisions` commits.
  void Fsfs(const std::string& path, int revisions) {
    Tool("svnadmin", {"create", path});
    for (int i = 0; i < revisions; ++i) {
      // A mkdir on a URL commits at once, so each round adds one revision: three rounds leave the
      // youngest revision at 3, and zero rounds leave an empty repository at 0.
      Tool("svn", {"mkdir", "-q", "-m", "r", "file://" + path + "/d" + std::to_string(i)});
    }
  }
  // The result keeps the line feed that svnlook prints. std::stol stops in front of it, and
  // comparing two heads as strings works because both have it.
  std::string Head() { return Tool("svnlook", {"youngest", dir_ + "/svc-repo"}); }
  // Keeps the order of the list, so comparisons against the result check the order of the report
  // as well as its members.
  std::vector<std::string> Ids(const base::json::Value& list, std::string_view member) {
    std::vector<std::string> ids;
    for (const base::json::Value& r : list.array()) ids.push_back(Text(r, member));
    return ids;
  }

  // Made in SetUp, once the fixture directory exists.
  std::optional<repoworker::testing::AuthorityRecords> records_;
};

// One scan over the cases a creation can stop in.
class AdminRepoScanE2E : public AdminRepoE2E {
 protected:
  void Prepare() override {
    AdminRepoE2E::Prepare();
    // Only repositories 1 to 3 get a canonical record. Operations 4 to 6 have a backend record
    // alone, which is why the scan prints no canonical state for them.
    records_->Repository(Repo(1), kRealm, "active");
    records_->Repository(Repo(2), kRealm, "initializing");
    records_->Repository(Repo(3), kRealm, "initializing");
    Commit("records");
    Backend(1, 1, "published");  // healthy: not reported
    Fsfs(repos_ + "/" + Repo(1), 1);
    Backend(2, 2, "published");  // empty: prunable
    Fsfs(repos_ + "/" + Repo(2), 0);
    Backend(3, 3, "published");  // committed to: kept
    Fsfs(repos_ + "/" + Repo(3), 3);
    Backend(4, 4, "allocated");  // staging left: kept
    // A staging directory is named after the operation and not after the repository id, so it has
    // to be looked up by the other key.
    Fsfs(repos_ + "/.creating-" + Op(4), 0);
    Backend(5, 5, "allocated");  // nothing created: prunable
    Backend(6, 6, "rolled_back", kOtherRealm);
    // Not creation records of their own name.
    WriteText(dir_ + "/results/backend/not-a-uuid.json", "{}", 0600);
    // The file is named for operation 7 but its content claims operation 8, so it must not be
    // taken as a creation record.
    WriteText(dir_ + "/results/backend/" + Op(7) + ".json",
              "{\"operation_id\": \"" + Op(8) + "\", \"repo_id\": \"" + Repo(7) +
                  "\", \"stage\": \"allocated\"}",
              0600);
    // A valid id behind a "delete-" prefix is not a creation record either.
    WriteText(dir_ + "/results/backend/delete-" + Op(9) + ".json", "{}", 0600);
  }
};

TEST_F(AdminRepoScanE2E, CheckStateReportsWhatACreationLeftBehind) {
  Outcome run = Admin({"repo", "check-state"});
  ASSERT_EQ(run.status, 0) << run.err;
  base::json::Value doc = Document(run);
  EXPECT_EQ(Text(doc, "schema"), "torvex.admin-repo-check-state/v1");
  const std::vector<base::json::Value>& records = doc.find("records")->array();
  // Five of the six creations are left once the healthy one is dropped, and the three files that
  // are no creation records do not count. This must be fatal, since the loop below uses the same
  // index into want.
  ASSERT_EQ(records.size(), 5u) << run.out;
  // Among these rows a creation is prunable if it has no repository or an empty one at revision 0.
  // Commits, as in operation 3, or leftover staging, as in operation 4, rule it out.
  const struct {
    int op;
    bool fsfs;
    std::string canonical;  // "<absent>" when not printed
    std::string youngest;   // "" when not printed
    bool prunable;
  } want[] = {
      {2, true, "initializing", "0", true}, {3, true, "initializing", "3", false},
      {4, true, "<absent>", "", false},     {5, false, "<absent>", "", true},
      {6, false, "<absent>", "", true},
  };
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(want[i].op);
    const base::json::Value& r = records[i];
    EXPECT_EQ(Text(r, "operation_id"), Op(want[i].op));
    EXPECT_EQ(r.find("fsfs_present")->boolean(), want[i].fsfs);
    EXPECT_EQ(Text(r, "canonical_state"), want[i].canonical);
    // The member is left out where no revision was read, so a null pointer is turned into the
    // empty string of the table.
    const base::json::Value* youngest = r.find("youngest_revision");
    EXPECT_EQ(youngest ? std::string(youngest->number()) : "", want[i].youngest);
    EXPECT_EQ(r.find("prunable")->boolean(), want[i].prunable);
    EXPECT_GE(std::stol(std::string(r.find("age_seconds")->number())), 0);
  }
  // Member order as the report declares it.
  EXPECT_TRUE(run.out.find("\"records\":[{\"operation_id\":\"" + Op(2) + "\",\"realm_id\":\"" +
                           kRealm + "\",\"repo_id\":\"" + Repo(2) +
                           "\",\"name\":\"R2\",\"stage\":\"published\",\"age_seconds\":") !=
              std::string::npos)
      << run.out;

  // Operation 6 is the only one recorded for the other realm, so the filter must leave just that
  // one.
  Outcome filtered = Admin({"repo", "check-state", "--realm-id", kOtherRealm});
  ASSERT_EQ(filtered.status, 0) << filtered.err;
  EXPECT_EQ(Ids(*Document(filtered).find("records"), "operation_id"),
            std::vector<std::string>{Op(6)});

  // A canonical record of another owner fails the whole scan.
  records_->Repository(Repo(3), kOtherRealm, "initializing");
  // The changed owner is only in the working copy and was not committed, yet the scan sees it.
  // Backend record 3 still names the first realm.
  Outcome conflict = Admin({"repo", "check-state"});
  EXPECT_EQ(conflict.status, 75);
  EXPECT_EQ(conflict.err,
            "torvex-admin repo check-state: canonical repository record conflicts with backend\n");
  // The records that were fine are not printed either, so a caller cannot mistake a failed scan
  // for a short report.
  EXPECT_EQ(conflict.out, "");
}

TEST_F(AdminRepoScanE2E, CheckStateReadsWhileWritesAreHeldAndReconcilesNothing) {
  SetGatePhase("held");
  WriteText(wc() + "/planted.txt", "left by hand\n");
  records_->Repository(Repo(2), kRealm, "initializing");  // rewritten: same bytes
  // Taken after the stray file was planted and with writes held. Getting the same status after the
  // run shows that the scan neither added nor reverted anything.
  const std::string status = Tool("svn", {"status", wc()});
  Outcome run = Admin({"repo", "check-state"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Document(run).find("records")->array().size(), 5u);
  EXPECT_EQ(Tool("svn", {"status", wc()}), status);
  EXPECT_TRUE(fs::exists(wc() + "/planted.txt"));
}

TEST_F(AdminRepoScanE2E, PruneListsThenRemovesTheAbandonedCreations) {
  // Records written a moment ago are too young for the default hour.
  Outcome young = AsState({"repo", "prune"});
  ASSERT_EQ(young.status, 0) << young.err;
  base::json::Value listed = Document(young);
  EXPECT_EQ(Text(listed, "status"), "dry_run");
  // With nothing old enough the member is null and not an empty list.
  EXPECT_TRUE(listed.find("would_remove")->is_null()) << young.out;
  // All five are listed here, even those the scan calls prunable, because age alone holds them
  // back.
  EXPECT_EQ(listed.find("needs_attention")->array().size(), 5u);

  // An age of zero lifts the limit, so what remains is decided by the state of each creation.
  Outcome dry = AsState({"repo", "prune", "--older-than", "0s"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(Ids(*Document(dry).find("would_remove"), "operation_id"),
            (std::vector<std::string>{Op(2), Op(5), Op(6)}));
  // A dry run lists the repository but must leave it on disk.
  EXPECT_TRUE(fs::exists(repos_ + "/" + Repo(2)));

  const long head = std::stol(Head());
  // The value joined with an equals sign has to work like the separate argument used above.
  Outcome applied = AsState({"repo", "prune", "--older-than=0s", "--apply"});
  ASSERT_EQ(applied.status, 0) << applied.err;
  base::json::Value pruned = Document(applied);
  EXPECT_EQ(Text(pruned, "status"), "pruned");
  EXPECT_EQ(Ids(*pruned.find("removed"), "operation_id"),
            (std::vector<std::string>{Op(2), Op(5), Op(6)}));
  // Operation 3 has commits and operation 4 has staging left, so both stay for a person to look
  // at.
  EXPECT_EQ(Ids(*pruned.find("needs_attention"), "operation_id"),
            (std::vector<std::string>{Op(3), Op(4)}));
  // An applied run leaves this member out altogether, unlike the dry run, which printed it as
  // null.
  EXPECT_EQ(pruned.find("would_remove"), nullptr);
  EXPECT_FALSE(fs::exists(repos_ + "/" + Repo(2)));
  for (int op : {2, 5, 6}) {
    EXPECT_FALSE(fs::exists(dir_ + "/results/backend/" + Op(op) + ".json")) << op;
  }
  // Operations 5 and 6 have no canonical record to withdraw, so removing three creations adds just
  // one service revision.
  EXPECT_EQ(std::stol(Head()), head + 1);  // the withdrawal of repository 2
  // The canonical record stays as a file with the state "deleted"; only the backend record and the
  // repository itself are gone.
  EXPECT_EQ(records_->Record(Repo(2)).state, "deleted");

  Outcome after = Admin({"repo", "check-state"});
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(Ids(*Document(after).find("records"), "operation_id"),
            (std::vector<std::string>{Op(3), Op(4)}));
}

// The repository is empty when it is scanned and has one revision by the time the prune looks
// again. The prune has to notice this, put the hook back and leave the client's commit alone.
TEST_F(AdminRepoE2E, ACommitBetweenScanAndPruneIsRefusedAndTheHookRestored) {
  records_->Repository(Repo(1), kRealm, "initializing");
  Commit("record");
  Backend(1, 1, "published");
  const std::string repo = repos_ + "/" + Repo(1);
  Fsfs(repo, 0);
  // The content is distinctive so that the comparison at the end shows the repository's own hook
  // came back byte for byte.
  const std::string hook = "#!/bin/sh\n# the repository's own pre-commit\nexit 0\n";
  WriteText(repo + "/hooks/pre-commit", hook, 0755);
  // svnlook that, after answering the scan, lets a client commit.
  const std::string marker = dir_ + "/results/scanned";
  // The wrapper answers the first call with the real result and then makes the late commit. The
  // marker limits this to once, since every svnlook call comes through here. The output of svn
  // goes to standard error so that it does not mix with the revision number on standard output,
  // and a failing svnlook passes its status on.
  WriteText(dir_ + "/libexec/svnlook",
            "#!/bin/sh\n/usr/bin/svnlook \"$@\" || exit $?\n"
            "if [ ! -e " +
                marker + " ]; then : > " + marker + "; /usr/bin/svn mkdir -q --config-dir " + dir_ +
                "/results/svn-config -m late file://" + repo + "/late >&2; fi\n",
            0755);
  WriteConfig(repos_, ",\n\"worker_public_key_file\": \"" + dir_ + "/secrets/worker.pub\"",
              ",\n  \"svnlook_binary\": \"" + dir_ + "/libexec/svnlook\"");
  RestartSink(-1);
  HandOver();

  Outcome run = AsState({"repo", "prune", "--older-than", "0s", "--apply"});
  EXPECT_EQ(run.status, 75);
  EXPECT_EQ(run.err, "torvex-admin repo prune: prune published repository " + Repo(1) +
                         ": abandoned repository advanced to r1; refusing cleanup\n");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(ReadText(repo + "/hooks/pre-commit"), hook);
  // The refused prune leaves its mark in the backend record, so it was written before the
  // emptiness check failed.
  EXPECT_NE(ReadText(dir_ + "/results/backend/" + Op(1) + ".json").find("\"prune_pending\""),
            std::string::npos);
  // The canonical record was not withdrawn, and the check below shows that the late revision is
  // still there.
  EXPECT_EQ(records_->Record(Repo(1)).state, "initializing");
  EXPECT_EQ(Tool("svnlook", {"youngest", repo}), "1\n");
}

TEST_F(AdminRepoE2E, ActivateHealsTheRecordOnceAndActivates) {
  // A record whose creation stopped after its first write.
  WriteText(wc() + "/admin/repositories/" + Repo(1) + ".json",
            "{\"owner_realm_id\": \"" + std::string(kRealm) +
                "\", \"display_name\": \"Half\", \"state\": \"initializing\"}\n",
            0600);
  // The committed record lacks schema, repo_id, url and created_at, which are exactly the fields
  // the result must list as healed.
  Commit("half a record");
  Fsfs(repos_ + "/" + Repo(1), 0);
  HandOver();

  // Repository 2 was never created on disk, and the refusal names that as the reason.
  Outcome absent = AsState({"repo", "activate", "--repo-id", Repo(2), "--realm-id", kRealm});
  EXPECT_EQ(absent.status, 78);
  EXPECT_EQ(absent.err,
            "torvex-admin repo activate: repository backend is absent; refusing to activate a "
            "record with no FSFS repository\n");

  const long head = std::stol(Head());
  Outcome run = AsState({"repo", "activate", "--repo-id", Repo(1), "--realm-id", kRealm});
  ASSERT_EQ(run.status, 0) << run.err;
  // The whole line is compared, which fixes the order of the members and of the healed fields too.
  EXPECT_EQ(run.out,
            "{\"healed_fields\":[\"schema\",\"repo_id\",\"url\",\"created_at\"],"
            "\"realm_id\":\"" +
                std::string(kRealm) + "\",\"repo_id\":\"" + Repo(1) +
                "\",\"schema\":\"torvex.admin-client-result/v1\",\"status\":"
                "\"activated\"}\n");
  // Only growth is required here; how many commits healing and activation take is left open.
  EXPECT_GT(std::stol(Head()), head);
  repoworker::repositoryRecord record = records_->Record(Repo(1));
  EXPECT_EQ(record.state, "active");
  EXPECT_EQ(record.url, "svn+ssh://_torvex-data@files.example.org/repos/" + Repo(1));
  EXPECT_FALSE(record.created_at.is_zero());

  // A second activation finds nothing to heal and must not commit, so the head stays the same.
  const std::string healed_head = Head();
  Outcome again = AsState({"repo", "activate", "--repo-id", Repo(1), "--realm-id", kRealm});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("\"healed_fields\":[]"), std::string::npos) << again.out;
  EXPECT_EQ(Head(), healed_head);
}

TEST_F(AdminRepoE2E, TransferOwnerMovesTheRepositoryToAnActiveRealmOnly) {
  records_->Repository(Repo(1), kRealm, "active");
  // The future owner starts as a reader. The transfer has to turn this into ownership and not
  // leave the old grant beside it.
  records_->Grant(Repo(1), kRealm, kOtherRealm, "r");
  // The first client's view lists the repository with write access, using the name and URL of the
  // canonical record, so the transfer has an entry to take away.
  clientview::Repository entry;
  entry.repo_id = Repo(1);
  entry.display_name = records_->RepoRecord(Repo(1), kRealm).display_name;
  entry.url = records_->RepoRecord(Repo(1), kRealm).url;
  entry.access = "rw";
  entry.state = "active";
  entry.owner_realm_id = kRealm;
  entry.attachment_policy = "optional";
  records_->WriteView(kClient, kRealm, "normal", {entry});
  const std::string repo = repos_ + "/" + Repo(1);
  Fsfs(repo, 0);
  // This configuration ties the repository to the shared access file, which is then rebuilt from
  // the records. The client commits below depend on both.
  WriteText(repo + "/conf/svnserve.conf", repoworker::svnserveConf(dir_ + "/repos-authz"));
  RebuildDataAuthz();
  Commit("repository");
  HandOver();
  const std::string url = "svn+tvx://host/" + Repo(1);
  // This fixes the starting point: the owner's client can write and the reader cannot, so the
  // opposite results after the move are due to the transfer.
  EXPECT_EQ(SvnAs(kClient, {"mkdir", "-m", "owner", url + "/a"}).status, 0);
  EXPECT_NE(SvnAs(kOtherClient, {"mkdir", "-m", "grantee", url + "/b"}).status, 0);

  const long head = std::stol(Head());
  // One target is a well-formed id of a realm that does not exist, the other is no id at all. Both
  // get the same refusal and leave the service head where it was.
  for (const std::string& target :
       {std::string("cccccccc-bbbb-4ccc-8ddd-eeeeeeeeeeee"), std::string("../x")}) {
    SCOPED_TRACE(target);
    Outcome refused =
        AsState({"repo", "transfer-owner", "--repo-id", Repo(1), "--realm-id", target});
    EXPECT_EQ(refused.status, 75);
    EXPECT_EQ(refused.err,
              "torvex-admin repo transfer-owner: repository transfer target is not "
              "an active realm\n");
    EXPECT_EQ(std::stol(Head()), head);
  }

  Outcome moved =
      AsState({"repo", "transfer-owner", "--repo-id", Repo(1), "--realm-id", kOtherRealm});
  ASSERT_EQ(moved.status, 0) << moved.err;
  EXPECT_EQ(moved.out, "{\"realm_id\":\"" + std::string(kOtherRealm) + "\",\"repo_id\":\"" +
                           Repo(1) +
                           "\",\"schema\":\"torvex.admin-client-result/v1\",\"status\":"
                           "\"transferred\"}\n");
  // The whole transfer adds one service revision. The client commits go to the data repository and
  // do not count in this head.
  EXPECT_EQ(std::stol(Head()), head + 1);
  EXPECT_EQ(records_->Record(Repo(1)).owner_realm_id, kOtherRealm);
  // Empty access means that the old owner's client has lost the repository, while the new owner's
  // client gains full access just below.
  EXPECT_EQ(records_->Entry(kClient, Repo(1)).access, "");
  EXPECT_EQ(records_->Entry(kOtherClient, Repo(1)).access, "rw");
  // The new owner's client commits, the old owner's is refused.
  EXPECT_EQ(SvnAs(kOtherClient, {"mkdir", "-m", "new owner", url + "/c"}).status, 0);
  EXPECT_NE(SvnAs(kClient, {"mkdir", "-m", "old owner", url + "/d"}).status, 0);
  // The read grant is kept but marked as revoked, since the realm now has its rights as owner.
  EXPECT_NE(
      ReadText(wc() + "/admin/grants/" + Repo(1) + "/" + kOtherRealm + ".json").find("\"revoked\""),
      std::string::npos);

  // To the current owner: nothing to do.
  Outcome same =
      AsState({"repo", "transfer-owner", "--repo-id", Repo(1), "--realm-id", kOtherRealm});
  ASSERT_EQ(same.status, 0) << same.err;
  // Still one above the start: a transfer to the current owner succeeds without a commit.
  EXPECT_EQ(std::stol(Head()), head + 1);
}

TEST_F(AdminRepoE2E, RotateEvaluatesAndRotatesIntoAFreshGeneration) {
  records_->Repository(Repo(1), kRealm, "active");
  Commit("repository");
  const std::string repo = repos_ + "/" + Repo(1);
  Fsfs(repo, 2);
  HandOver();

  // The archive root is required even for a dry run, so this fails before any decision is printed.
  Outcome unconfigured = AsState({"repo", "rotate", "--repo-id", Repo(1), "--dry-run"});
  EXPECT_EQ(unconfigured.status, 78);
  EXPECT_EQ(unconfigured.err,
            "torvex-admin repo rotate: repositories.rotation_archive_root is not configured\n");

  const std::string archive = repos_ + "/.archive";
  fs::create_directories(archive);
  HandOver();
  WriteConfig(repos_, ",\n\"worker_public_key_file\": \"" + dir_ + "/secrets/worker.pub\"",
              ",\n  \"rotation_archive_root\": \"" + archive + "\"");
  RestartSink(-1);

  Outcome dry = AsState({"repo", "rotate", "--repo-id", Repo(1), "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  base::json::Value decision = Document(dry);
  EXPECT_EQ(Text(decision, "status"), "not_due");
  EXPECT_EQ(Text(decision, "repo_id"), Repo(1));

  // The spaces around the id must be trimmed, and --force rotates a repository that the dry run
  // just called not due.
  Outcome forced = AsState({"repo", "rotate", "--repo-id", " " + Repo(1) + " ", "--force"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(Text(Document(forced), "status"), "rotated");
  // After the rotation the original path must still hold a repository that passes verification,
  // and so must the archived generation below.
  Tool("svnadmin", {"verify", "-q", repo});
  std::vector<std::string> generations;
  for (const auto& e : fs::directory_iterator(archive)) {
    // A Subversion repository has a file named "format" at its top, which tells a generation apart
    // from other entries in the archive.
    if (fs::exists(e.path() / "format")) generations.push_back(e.path());
  }
  ASSERT_EQ(generations.size(), 1u);
  Tool("svnadmin", {"verify", "-q", generations[0]});

  // An archive that is read-only is refused by the authority.
  repoworker::repositoryRecord record = records_->RepoRecord(Repo(1), kRealm);
  // The policy is optional and empty at first, so it has to be created before its state can be
  // set.
  record.archive_policy.emplace();
  record.archive_policy->state = "archived";
  records_->Repository(record);
  Commit("archived");
  HandOver();
  Outcome refused = AsState({"repo", "rotate", "--repo-id", Repo(1), "--force"});
  // Even --force does not get past the archived state. The status and the "authority" prefix set
  // this apart from the configuration error at the start.
  EXPECT_EQ(refused.status, 69) << refused.err;
  EXPECT_TRUE(refused.err.starts_with("torvex-admin repo rotate authority: ")) << refused.err;
}

// A prune killed at a tool is finished by the next one.
class AdminPruneKilledE2E : public AdminRepoE2E {
 protected:
  // Leaves a single creation that may be pruned: published, still initializing and without
  // commits.
  void Prepare() override {
    AdminRepoE2E::Prepare();
    records_->Repository(Repo(1), kRealm, "initializing");
    Commit("record");
    Backend(1, 1, "published");
    Fsfs(repos_ + "/" + Repo(1), 0);
  }
  // To be called after a prune was killed. It first checks that the killed run left its mark in
  // the backend record, then lets a normal prune finish the job.
  void ExpectFinishedByTheRerun() {
    EXPECT_NE(ReadText(dir_ + "/results/backend/" + Op(1) + ".json").find("\"prune_pending\""),
              std::string::npos);
    // Points the configuration back at the real tools, because the rerun would otherwise go
    // through the blocking wrapper again.
    ReplaceInConfig(dir_ + "/libexec/", "/usr/bin/");
    Outcome rerun = AsState({"repo", "prune", "--older-than", "0s", "--apply"});
    ASSERT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_EQ(Ids(*Document(rerun).find("removed"), "operation_id"),
              std::vector<std::string>{Op(1)});
    EXPECT_FALSE(fs::exists(repos_ + "/" + Repo(1)));
    EXPECT_FALSE(fs::exists(dir_ + "/results/backend/" + Op(1) + ".json"));
    // Reads the record from the service repository and not from the working copy, so the
    // withdrawal must really have been committed.
    EXPECT_NE(
        Tool("svnlook", {"cat", dir_ + "/svc-repo", "admin/repositories/" + Repo(1) + ".json"})
            .find("\"deleted\""),
        std::string::npos);
  }
};

TEST_F(AdminPruneKilledE2E, KilledWhileCheckingTheRepositoryIsEmpty) {
  // The scan's youngest, then the prune's: the second blocks.
  ReplaceInConfig("\"svnadmin_binary\": \"/usr/bin/svnadmin\"",
                  "\"svnadmin_binary\": \"/usr/bin/svnadmin\", \"svnlook_binary\": \"" +
                      BlockingWrapper("svnlook", "youngest", 2) + "\"");
  AsStateKilledWhenPaused({"repo", "prune", "--older-than", "0s", "--apply"});
  EXPECT_TRUE(fs::exists(repos_ + "/" + Repo(1)));
  ExpectFinishedByTheRerun();
}

TEST_F(AdminPruneKilledE2E, KilledInTheWithdrawalCommit) {
  // Stops at the first svn commit, which in this prune is the one that withdraws the canonical
  // record.
  ReplaceInConfig("\"svn_binary\": \"/usr/bin/svn\"",
                  "\"svn_binary\": \"" + BlockingWrapper("svn", "commit", 1) + "\"");
  AsStateKilledWhenPaused({"repo", "prune", "--older-than", "0s", "--apply"});
  // The repository is still there at this point, so its removal must not come before the
  // withdrawal is committed.
  EXPECT_TRUE(fs::exists(repos_ + "/" + Repo(1)));
  ExpectFinishedByTheRerun();
}

TEST_F(AdminRepoE2E, ATransferKilledInItsCommitIsRevertedThenRedone) {
  records_->Repository(Repo(1), kRealm, "active");
  Commit("repository");
  Fsfs(repos_ + "/" + Repo(1), 0);
  HandOver();
  ReplaceInConfig("\"svn_binary\": \"/usr/bin/svn\"",
                  "\"svn_binary\": \"" + BlockingWrapper("svn", "commit", 1) + "\"");
  const long head = std::stol(Head());
  AsStateKilledWhenPaused(
      {"repo", "transfer-owner", "--repo-id", Repo(1), "--realm-id", kOtherRealm});
  // The service repository has not moved while the working copy already names the new owner. This
  // is the half-done state that the next commands have to cope with.
  EXPECT_EQ(std::stol(Head()), head);
  EXPECT_EQ(records_->Record(Repo(1)).owner_realm_id, kOtherRealm);  // written, not committed

  ReplaceInConfig(dir_ + "/libexec/svn", "/usr/bin/svn");
  // The next command's reconciliation reverts what the killed one left.
  Outcome check = Admin({"repo", "check-state"});
  ASSERT_EQ(check.status, 0) << check.err;
  Outcome activate = AsState({"repo", "activate", "--repo-id", Repo(1), "--realm-id", kRealm});
  ASSERT_EQ(activate.status, 0) << activate.err;
  EXPECT_EQ(records_->Record(Repo(1)).owner_realm_id, kRealm);
  // Cleaning up adds no revision, and neither does activating a record that is already active.
  EXPECT_EQ(std::stol(Head()), head);

  Outcome moved =
      AsState({"repo", "transfer-owner", "--repo-id", Repo(1), "--realm-id", kOtherRealm});
  ASSERT_EQ(moved.status, 0) << moved.err;
  // The repeated transfer counts as a single commit, so nothing of the killed attempt reached the
  // history.
  EXPECT_EQ(std::stol(Head()), head + 1);
  EXPECT_EQ(records_->Record(Repo(1)).owner_realm_id, kOtherRealm);
}

}  // namespace
}  // namespace torvex::e2e
