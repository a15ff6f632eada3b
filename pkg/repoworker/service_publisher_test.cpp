/*
 * Exercises ServicePublisher at two levels: grant revocation on a temporary directory of JSON
 * records, and the repository operations on a Subversion repository with a checked-out working
 * copy. For the second, the fixture seeds realms, clients, repositories and grants, commits them
 * and has the publisher project the grants into client views. An operation is then judged by its
 * error text, the paths and log message of the new revision, the records and views on disk, and
 * the authz file. The expected head revision is shared state: reading the committed paths advances
 * it, so that must happen after a commit before the head is compared again. The publisher's clock
 * is pinned to a constant, so timestamps can be compared exactly.
 */
#include "pkg/repoworker/service_publisher.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <functional>
#include <set>

#include "base/files.hpp"
#include "pkg/repoworker/archive_testing.hpp"
#include "pkg/repoworker/authority.hpp"
#include "pkg/repoworker/authority_testing.hpp"
#include "pkg/repoworker/service_wc_reconcile.hpp"
#include "pkg/repoworker/realm_grant.hpp"
#include "pkg/repoworker/service_records.hpp"
#include "pkg/repoworker/svn_testing.hpp"

namespace torvex::repoworker {
namespace {

using testing::ReadText;
using testing::WriteText;

constexpr char kRepo[] = "11111111-2222-4333-8444-555555555555";
// Written as repo_id into a grant file that lies in the directory of kRepo, to make path and
// content disagree.
constexpr char kOtherRepo[] = "22222222-2222-4333-8444-555555555555";
constexpr char kOwner[] = "0d9e8f7a-6b5c-4d3e-9f2a-1b0c9d8e7f6a";
// Recipients in name order.
constexpr char kRecipientA[] = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr char kRecipientB[] = "bbbbbbbb-bbbb-4ccc-8ddd-eeeeeeeeeeee";
// Sorts last, so its state shows whether a pass that failed on kRecipientB went any further.
constexpr char kRecipientC[] = "cccccccc-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// Differs from kNow, so a timestamp tells whether a record was left as it was made or rewritten by
// the operation under check.
const base::Time kMade = base::Time::FromUnix(1'700'000'000);
// The second argument is not zero, so a record compared with this value after its trip through a
// JSON file must keep more than whole seconds.
const base::Time kNow = base::Time::FromUnix(1'800'000'000, 250'000'000);

// Builds an active grant on kRepo. An "rw" grant gets the path owner policy "first_committer",
// while any other access leaves it empty; the cutoff revision is 4 in both cases.
RealmGrantRecord Grant(std::string recipient, std::string access) {
  RealmGrantRecord r;
  r.schema = std::string(kRealmGrantSchema);
  r.repo_id = kRepo;
  r.owner_realm_id = kOwner;
  r.recipient_realm_id = std::move(recipient);
  // Copied, not moved, because access is read again two lines below to choose the policy.
  r.access = access;
  r.state = "active";
  r.path_owner_policy = access == "rw" ? "first_committer" : "";
  r.path_owner_cutoff_revision = 4;
  r.created_at = kMade;
  r.updated_at = kMade;
  return r;
}

// Needs no repository, runner or authz file: revokeRepositoryGrants gets its time as an argument
// and is checked here purely by the files under ServiceWC.
class RevokeGrantsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("revoke-grants-");
    ASSERT_TRUE(dir);
    publisher_.ServiceWC = *dir;
  }
  void TearDown() override { std::filesystem::remove_all(publisher_.ServiceWC); }

  // Stores the grant under kRepo and the recipient, whatever r.repo_id says, and returns the path,
  // which is also what a pass reports for a file it rewrote.
  std::string Put(const RealmGrantRecord& r) {
    base::Result<std::string> path =
        realmGrantPath(publisher_.ServiceWC, kRepo, r.recipient_realm_id);
    // A Result is true when it holds a value, whereas an Error is true when it holds a failure, so
    // success is EXPECT_TRUE here and EXPECT_FALSE on the next line. EXPECT is used since the
    // fatal ASSERT macros work only in functions returning void.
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

// The temporary directory is still empty, so there is no admin/grants at all. That has to count as
// success with an empty list, not as a missing-file error.
TEST_F(RevokeGrantsTest, NoGrantsDirectoryIsNoChange) {
  base::Result<std::vector<std::string>> got = publisher_.revokeRepositoryGrants(kRepo, kNow);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->empty());
}

TEST_F(RevokeGrantsTest, RevokesActiveGrantsInNameOrderAndPassesOverTheRest) {
  // B is stored before A, so the expected order {a, b} cannot come from the order of creation.
  const std::string b = Put(Grant(kRecipientB, "r"));
  const std::string a = Put(Grant(kRecipientA, "rw"));
  // Already revoked at kMade. If the pass revoked it again at kNow, the timestamp and so the file
  // text compared below would change.
  RealmGrantRecord already = revokedRealmGrant(Grant(kRecipientC, "r"), kMade);
  const std::string c = Put(already);
  const std::string c_text = ReadText(c);
  const std::string dir = std::filesystem::path(a).parent_path();
  // A directory whose name ends in .json and a file that does not end so: both must be passed
  // over, since trying to decode either as a grant would end the pass with an error.
  std::filesystem::create_directories(dir + "/nested.json");
  WriteText(dir + "/notes.txt", "not a grant");

  base::Result<std::vector<std::string>> got = publisher_.revokeRepositoryGrants(kRepo, kNow);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (std::vector<std::string>{a, b}));
  // Comparing whole records, not just the state, also shows that a rewrite changes nothing beyond
  // what revokedRealmGrant does.
  EXPECT_EQ(Get(a), revokedRealmGrant(Grant(kRecipientA, "rw"), kNow));
  EXPECT_EQ(Get(b), revokedRealmGrant(Grant(kRecipientB, "r"), kNow));
  EXPECT_EQ(ReadText(c), c_text);  // not rewritten

  // A second pass finds nothing left to revoke.
  got = publisher_.revokeRepositoryGrants(kRepo, kNow);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

// The pass goes A, B, C and stops at B. A has been rewritten by then and stays revoked, while C is
// not reached and stays active; the method undoes nothing, so a caller that sees the error must
// expect a partly changed directory.
TEST_F(RevokeGrantsTest, ForeignOrBrokenGrantEndsThePassKeepingEarlierRewrites) {
  const std::string a = Put(Grant(kRecipientA, "r"));
  RealmGrantRecord foreign = Grant(kRecipientB, "r");
  const std::string b = Put(foreign);
  foreign.repo_id = kOtherRepo;
  // Overwrites the file in place: its path still says kRepo while its content now says kOtherRepo.
  ASSERT_FALSE(atomicJSON(b, foreign));
  const std::string c = Put(Grant(kRecipientC, "r"));

  base::Result<std::vector<std::string>> got = publisher_.revokeRepositoryGrants(kRepo, kNow);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrCanonicalRealmGrantInvalid));
  EXPECT_EQ(got.error().text(), "canonical realm grant is invalid");
  EXPECT_EQ(Get(a).state, "revoked");
  EXPECT_EQ(Get(c).state, "active");

  // One text that does not parse, and one that parses but has nothing beyond the schema. A is
  // already revoked by now, so these passes go by it and meet B as their first obstacle.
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
  // Joined to admin/grants, ".." would lead to admin, where x.json lies. Its "{}" lacks the fields
  // of a grant, so reading it would give an error instead of the empty list.
  base::Result<std::vector<std::string>> got = publisher_.revokeRepositoryGrants("..", kNow);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->empty());
}

// With Now unset, now() reads the system clock. Two readings may be equal, hence GE. Once Now is
// set, its value is returned instead.
TEST(ServicePublisherTest, ClockIsNowOrTheSystemClock) {
  ServicePublisher p;
  const base::Time before = base::Clock::SystemNow();
  const base::Time t = p.now();
  EXPECT_GE(t, before);
  p.Now = [] { return kNow; };
  EXPECT_EQ(p.now(), kNow);
}

// The repository operations against a real service repository: every
// changing operation is checked for the exact paths of its one commit.
namespace ops {

using testing::AuthorityRecords;
using testing::RunTool;

constexpr char kOwnerRealm[] = "0d9e8f7a-6b5c-4d3e-9f2a-1b0c9d8e7f6a";
constexpr char kGuestRealm[] = "1e9e8f7a-6b5c-4d3e-9f2a-1b0c9d8e7f6a";
constexpr char kOwnerClient[] = "c1111111-2222-4333-8444-555555555555";
// Belongs to the owner realm but is registered as "ro", so it ends up with "r" even where its
// realm may write.
constexpr char kReadOnlyClient[] = "c2222222-2222-4333-8444-555555555555";
constexpr char kGuestClient[] = "c3333333-2222-4333-8444-555555555555";
constexpr char kOld[] = "a1111111-2222-4333-8444-555555555555";  // seeded, granted "r"
// Has no record until a test creates one, so it serves both for publishing and for the not-exist
// cases.
constexpr char kNew[] = "b1111111-2222-4333-8444-555555555555";
constexpr char kGuestRepo[] = "d1111111-2222-4333-8444-555555555555";  // owned by the guest

// Holds a repository, its working copy and a publisher wired to both. The authz file is kept
// outside the working copy, so rewriting it does not show up among the committed paths.
class RepositoryOperationsTest : public ::testing::Test {
 protected:
  // The order matters: records are written into the working copy first, then added and committed,
  // then projected by a rebuild, and the head is noted last, so that no commit made here is
  // counted against a test.
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("repository-ops-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    repo_ = std::make_unique<testing::ServiceRepository>(dir_);
    // Create returns an error text, empty on success.
    ASSERT_EQ(repo_->Create(), "");
    records_ = std::make_unique<AuthorityRecords>(repo_->wc());
    records_->Realm(kOwnerRealm);
    records_->Realm(kGuestRealm);
    records_->Client(kOwnerClient, kOwnerRealm);
    records_->Client(kReadOnlyClient, kOwnerRealm, "ro");
    records_->Client(kGuestClient, kGuestRealm);
    records_->Repository(kOld, kOwnerRealm);
    records_->Repository(kGuestRepo, kGuestRealm);
    // Grants run both ways, guest reads an owner repository and owner writes a guest one, so own,
    // foreign and granted access can be told apart.
    records_->Grant(kOld, kOwnerRealm, kGuestRealm, "r");
    records_->Grant(kGuestRepo, kGuestRealm, kOwnerRealm, "rw");
    publisher_.ServiceWC = repo_->wc();
    publisher_.DataAuthzFile = dir_ + "/repos-authz";
    publisher_.Runner = std::make_shared<SVNPublishRunner>(testing::kSvn, repo_->wc());
    publisher_.Now = [] { return kNow; };
    // With --force, svn add descends into the already versioned root and picks up the new files
    // below it; without it, the root would be refused as already under version control.
    ASSERT_EQ(RunTool(testing::kSvn, {"add", "-q", "--force", "--", repo_->wc()}).exit_code, 0);
    ASSERT_EQ(RunTool(testing::kSvn, {"commit", "-q", "-m", "seed", "--", repo_->wc()}).exit_code,
              0);
    // Brings the views in line with the two grants and writes the authz file. Without this step
    // the first operation of a test would carry these changes in its own commit.
    ASSERT_FALSE(publisher_.RebuildGrantAuthority(base::Background()));
    head_ = repo_->Head();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // `svnlook changed` of the head revision, and that it is one commit on.
  std::set<std::string> Committed() {
    // Exactly one more than the noted head: this catches a missing commit as well as a change
    // split over two. head_ then moves on, so a second call without a commit in between fails.
    EXPECT_EQ(repo_->Head(), head_ + 1) << "one commit";
    head_ = repo_->Head();
    std::set<std::string> lines;
    // Without a revision option svnlook looks at the youngest revision. The lines go into a set,
    // so their order does not matter but a path too many or too few does.
    std::istringstream in(RunTool(testing::kSvnlook, {"changed", "--", repo_->repo()}).output);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    return lines;
  }
  std::string Log() {
    return RunTool(testing::kSvnlook, {"log", "--", repo_->repo()}).output;
  }
  // svnlook puts the status letter and three spaces before the path: U for changed content, A for
  // an added path.
  static std::string U(const std::string& p) { return "U   " + p; }
  static std::string A(const std::string& p) { return "A   " + p; }
  static std::string View(const std::string& c) { return "clients/" + c + "/view.json"; }
  static std::string Record(const std::string& r) { return "admin/repositories/" + r + ".json"; }
  std::string Authz() const { return testing::ReadText(publisher_.DataAuthzFile); }
  // Gives one whole group line of the authz file, such as "reader-<repo> = <client>,<client>". As
  // the line break is included, a further member at the end would make the search fail.
  static std::string Line(const std::string& group, const std::string& repo,
                          const std::string& members) {
    return group + "-" + repo + " = " + members + "\n";
  }

  std::string dir_;
  std::unique_ptr<testing::ServiceRepository> repo_;
  std::unique_ptr<AuthorityRecords> records_;
  ServicePublisher publisher_;
  // Head after the last commit that was accounted for; an operation that must not commit is
  // checked by comparing the repository's head with it.
  long head_ = 0;
};

TEST_F(RepositoryOperationsTest, SeedRebuildProjectedTheGrants) {
  EXPECT_EQ(records_->Entry(kGuestClient, kOld).access, "r");
  EXPECT_EQ(records_->Entry(kOwnerClient, kGuestRepo).access, "rw");
  // The grant to the realm is "rw", but this client is "ro", so the lower of the two applies.
  EXPECT_EQ(records_->Entry(kReadOnlyClient, kGuestRepo).access, "r");
}

TEST_F(RepositoryOperationsTest, PublishWritesRecordViewsAndTheFullAuthzInOneCommit) {
  ASSERT_FALSE(publisher_.Publish(base::Background(), kNew, kOwnerRealm, "New",
                                  testing::RepoURL(kNew), ""));
  // The guest's view is absent because nobody has granted the new repository to that realm.
  EXPECT_EQ(Committed(), (std::set<std::string>{A(Record(kNew)), U(View(kOwnerClient)),
                                                 U(View(kReadOnlyClient))}));
  // The newline at the end is added by svnlook.
  EXPECT_EQ(Log(), std::string("torvex: create repository ") + kNew + "\n");
  repositoryRecord r = records_->Record(kNew);
  EXPECT_EQ(r.state, "initializing");
  EXPECT_EQ(r.created_at, kNow);
  EXPECT_EQ(r.display_name, "New");

  // The read-only client gets "r", the normal one "rw"; the guest nothing.
  clientview::Repository normal = records_->Entry(kOwnerClient, kNew);
  EXPECT_EQ(normal.access, "rw");
  EXPECT_EQ(normal.state, "initializing");
  EXPECT_EQ(normal.attachment_policy, "optional");
  EXPECT_EQ(records_->Entry(kReadOnlyClient, kNew).access, "r");
  // A repository the view does not list reads back as an empty entry, so "" stands for no entry.
  EXPECT_EQ(records_->Entry(kGuestClient, kNew).access, "");
  // The number also counts how often the setup wrote this view, so a change in the seeding shifts
  // it.
  EXPECT_EQ(records_->View(kOwnerClient).generation, 3);
  EXPECT_EQ(records_->View(kOwnerClient).generated_at, kNow);

  // The authz file agrees and still carries every grant.
  const std::string authz = Authz();
  // The same client is in the "owner" group for its realm's repository, but in "writer" for the
  // guest's repository, where its access comes from a grant.
  EXPECT_NE(authz.find(Line("owner", kNew, kOwnerClient)), std::string::npos) << authz;
  EXPECT_NE(authz.find(Line("reader", kNew, kReadOnlyClient)), std::string::npos) << authz;
  EXPECT_NE(authz.find(Line("reader", kOld, std::string(kReadOnlyClient) + "," + kGuestClient)),
            std::string::npos)
      << authz;
  EXPECT_NE(authz.find(Line("writer", kGuestRepo, kOwnerClient)), std::string::npos) << authz;

  // The same call again changes nothing and commits nothing new.
  ASSERT_FALSE(publisher_.Publish(base::Background(), kNew, kOwnerRealm, "New",
                                  testing::RepoURL(kNew), ""));
  EXPECT_EQ(repo_->Head(), head_);
  // An empty status means that the repeated call left no modified or unversioned file behind
  // either.
  EXPECT_EQ(repo_->Status(), "");
}

TEST_F(RepositoryOperationsTest, PublishAddsAPurposeOnceAndLowersAShelfToRead) {
  ASSERT_FALSE(publisher_.Publish(base::Background(), kNew, kOwnerRealm, "New",
                                  testing::RepoURL(kNew), ""));
  // Called for its effect on head_; without it the next check would see two new revisions.
  Committed();
  // A record without a purpose may still receive one. Both views change: the normal client drops
  // from "rw" to "r", the read-only one keeps "r" but gains the purpose.
  ASSERT_FALSE(publisher_.Publish(base::Background(), kNew, kOwnerRealm, "New",
                                  testing::RepoURL(kNew), "upload_shelf"));
  EXPECT_EQ(Committed(), (std::set<std::string>{U(Record(kNew)), U(View(kOwnerClient)),
                                                 U(View(kReadOnlyClient))}));
  EXPECT_EQ(records_->Record(kNew).purpose, "upload_shelf");
  EXPECT_EQ(records_->Entry(kOwnerClient, kNew).access, "r");
  EXPECT_EQ(records_->Entry(kOwnerClient, kNew).purpose, "upload_shelf");
  // An empty purpose keeps the stored one.
  ASSERT_FALSE(publisher_.Publish(base::Background(), kNew, kOwnerRealm, "New",
                                  testing::RepoURL(kNew), ""));
  EXPECT_EQ(records_->Record(kNew).purpose, "upload_shelf");
}

TEST_F(RepositoryOperationsTest, PublishRefusalsCommitNothing) {
  // setup edits the working copy without committing; want is the complete error text.
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string display_name;
    std::string purpose;
    std::string want;
  };
  // The cases act on the seeded kOld, whose display name is "Repo a111". Those after the first
  // repeat that name, so it cannot be the cause of their refusal.
  const std::vector<Case> cases = {
      {"other display name", [] {}, "Renamed", "", "canonical repository record conflicts"},
      {"invalid purpose", [] {}, "Repo a111", "upload_bin", "canonical repository purpose is invalid"},
      {"purpose conflicts",
       [&] { records_->Repository(kOld, kOwnerRealm, "active", "upload_trash"); }, "Repo a111",
       "upload_shelf", "canonical repository purpose conflicts"},
      {"deleted", [&] { records_->Repository(kOld, kOwnerRealm, "deleted"); }, "Repo a111", "",
       "deleted repository cannot be republished"},
      {"view lists r for a writable repository",
       [&] {
         clientview::View v = records_->View(kOwnerClient);
         // Publish lowers an entry that allows too much, as it does for a shelf, but refuses one
         // that allows less than the record does, rather than raising it.
         for (auto& e : v.repositories) e.access = "r";
         records_->Put(records_->ViewPath(kOwnerClient), v);
       },
       "Repo a111", "", "repository projection conflicts"},
      {"view lists another url",
       [&] {
         clientview::View v = records_->View(kOwnerClient);
         for (auto& e : v.repositories) e.url = testing::RepoURL(kNew);
         records_->Put(records_->ViewPath(kOwnerClient), v);
       },
       "Repo a111", "", "repository projection conflicts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Discards the uncommitted edits of the previous case. Otherwise a record left as "deleted",
    // for example, would decide the cases after it.
    ASSERT_FALSE(ReconcileServiceWorkingCopy(base::Background(), testing::kSvn, repo_->wc()));
    c.setup();
    EXPECT_EQ(publisher_.Publish(base::Background(), kOld, kOwnerRealm, c.display_name,
                                 testing::RepoURL(kOld), c.purpose)
                  .text(),
              c.want);
    EXPECT_EQ(repo_->Head(), head_);
  }
  ServicePublisher incomplete = publisher_;
  // A relative authz path counts as not configured. The change is made on a copy, so the fixture's
  // publisher stays usable.
  incomplete.DataAuthzFile = "repos-authz";
  EXPECT_EQ(incomplete.Publish(base::Background(), kNew, kOwnerRealm, "New", "u", "").text(),
            "authority publisher is incomplete");
}

TEST_F(RepositoryOperationsTest, RefusedCommitLeavesNothingAfterTheReconcile) {
  // From here on commits are refused with this text, which has to reach the caller within the
  // returned error.
  repo_->RefuseCommits("no commits today");
  base::Error err = publisher_.Publish(base::Background(), kNew, kOwnerRealm, "New",
                                       testing::RepoURL(kNew), "");
  EXPECT_NE(err.text().find("no commits today"), std::string::npos) << err.text();
  // Cleaning up is the reconcile's task, not that of Publish, so the state is checked after it.
  ASSERT_FALSE(ReconcileServiceWorkingCopy(base::Background(), testing::kSvn, repo_->wc()));
  EXPECT_EQ(repo_->Status(), "");
  EXPECT_EQ(repo_->Head(), head_);
  // The record was never committed, so going back to the last revision means that the file has to
  // be gone, not restored.
  EXPECT_FALSE(std::filesystem::exists(records_->RepoPath(kNew)));
  EXPECT_EQ(records_->Entry(kOwnerClient, kNew).access, "");
}

TEST_F(RepositoryOperationsTest, ActivateMakesRecordAndEntriesActiveOnce) {
  ASSERT_FALSE(publisher_.Publish(base::Background(), kNew, kOwnerRealm, "New",
                                  testing::RepoURL(kNew), ""));
  Committed();
  ASSERT_FALSE(publisher_.Activate(base::Background(), kNew, kOwnerRealm));
  EXPECT_EQ(Committed(), (std::set<std::string>{U(Record(kNew)), U(View(kOwnerClient)),
                                                 U(View(kReadOnlyClient))}));
  EXPECT_EQ(Log(), std::string("torvex: activate repository ") + kNew + "\n");
  EXPECT_EQ(records_->Record(kNew).state, "active");
  EXPECT_EQ(records_->Entry(kReadOnlyClient, kNew).state, "active");
  EXPECT_EQ(records_->Entry(kReadOnlyClient, kNew).access, "r");

  // The second call finds record and entries active already and must succeed without a commit.
  ASSERT_FALSE(publisher_.Activate(base::Background(), kNew, kOwnerRealm));
  EXPECT_EQ(repo_->Head(), head_);

  EXPECT_EQ(publisher_.Activate(base::Background(), kNew, kGuestRealm).text(),
            "authenticated realm does not own repository");
  // Written to the working copy and not committed, which is enough, as the operation reads its
  // records from there.
  records_->Repository(kNew, kOwnerRealm, "deleted");
  EXPECT_EQ(publisher_.Activate(base::Background(), kNew, kOwnerRealm).text(),
            "repository state \"deleted\" cannot be activated");
  EXPECT_EQ(repo_->Head(), head_);
}

TEST_F(RepositoryOperationsTest, ActivateLowersEntriesOfAnArchiveButNeverRaisesThem) {
  ASSERT_FALSE(publisher_.Publish(base::Background(), kNew, kOwnerRealm, "New",
                                  testing::RepoURL(kNew), ""));
  Committed();
  repositoryRecord r = records_->Record(kNew);
  // The repository is still initializing at this point, so one Activate has to change its state
  // and lower the "rw" entry to "r".
  r.archive_policy = testing::ArchivedPolicy("6f6f6f6f-1111-4222-8333-444444444444");
  records_->Repository(r);
  ASSERT_FALSE(publisher_.Activate(base::Background(), kNew, kOwnerRealm));
  EXPECT_EQ(records_->Entry(kOwnerClient, kNew).access, "r");
  EXPECT_EQ(records_->Entry(kOwnerClient, kNew).state, "active");
  Committed();

  // Released again: Activate leaves the "r" alone, Publish refuses it.
  r.archive_policy.reset();
  // r was read before the activation and still says "initializing"; writing it back without this
  // line would undo the activation.
  r.state = "active";
  records_->Repository(r);
  ASSERT_FALSE(publisher_.Activate(base::Background(), kNew, kOwnerRealm));
  EXPECT_EQ(records_->Entry(kOwnerClient, kNew).access, "r");
  // The record allows writing again while the view still says "r", the same mismatch that is
  // refused for kOld above.
  EXPECT_EQ(publisher_.Publish(base::Background(), kNew, kOwnerRealm, "New",
                               testing::RepoURL(kNew), "")
                .text(),
            "repository projection conflicts");
}

TEST_F(RepositoryOperationsTest, DeleteRevokesGrantsDropsEntriesAndRebuildsInOneCommit) {
  // Three views change because kOld is listed for both clients of its owner and, through the
  // grant, for the guest. Record and grant appear as U: their files stay, with the state "deleted"
  // and "revoked".
  ASSERT_FALSE(publisher_.Delete(base::Background(), kOld, kOwnerRealm));
  EXPECT_EQ(Committed(),
            (std::set<std::string>{U(Record(kOld)),
                                   U(std::string("admin/grants/") + kOld + "/" + kGuestRealm +
                                     ".json"),
                                   U(View(kOwnerClient)), U(View(kReadOnlyClient)),
                                   U(View(kGuestClient))}));
  EXPECT_EQ(Log(), std::string("torvex: delete repository ") + kOld + "\n");
  EXPECT_EQ(records_->Record(kOld).state, "deleted");
  EXPECT_EQ(records_->Entry(kGuestClient, kOld).access, "");
  EXPECT_EQ(Authz().find(kOld), std::string::npos);
  // Shows that the file was rebuilt and not merely emptied.
  EXPECT_NE(Authz().find(kGuestRepo), std::string::npos);
}

TEST_F(RepositoryOperationsTest, DeletionChecks) {
  const std::string channels = dir_ + "/public/upload-channels/";
  // Writes the one channel record 1.json, with kNew as its upload repository and the given one as
  // its authority. In the cases below, a channel blocks deletion when it belongs to the realm and
  // its state is not "deleted"; "revoked" still blocks.
  const auto channel = [&](const std::string& owner, const std::string& state,
                           const std::string& authority) {
    testing::WriteText(channels + "1.json",
                       R"({"schema":"torvex.upload-channel/v1","channel_id":"1","owner_realm":")" +
                           owner + R"(","state":")" + state +
                           R"(","manifest":{"upload_repo_id":")" + kNew +
                           R"(","authority_repo_id":")" + authority + R"("}})");
    std::filesystem::permissions(channels + "1.json", std::filesystem::perms::owner_read |
                                                          std::filesystem::perms::owner_write);
  };
  // Starts from a complete archived policy and changes its state alone, so nothing but the state
  // can make a difference between the archive cases.
  const auto policy = [&](const std::string& state) {
    repositoryRecord r = records_->Record(kOld);
    r.archive_policy = testing::ArchivedPolicy("6f6f6f6f-1111-4222-8333-444444444444");
    r.archive_policy->state = state;
    records_->Repository(r);
  };
  // want_generic is the answer of AuthorizeGenericDelete and want_plain that of AuthorizeDelete;
  // an empty text means that deletion is allowed.
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string realm;
    std::string want_generic;
    std::string want_plain;
  };
  const std::string ro = ErrArchiveReadOnly.text();
  const std::string special = ErrSpecialPurposeDeletion.text();
  const std::string channel_err = ErrRepositoryHasUploadChannels.text();
  const std::string bad_realm = "repository deletion realm ID is invalid";
  const std::string not_owner = "authenticated realm does not own repository";
  // The generic check adds purposes and upload channels to the shared one.
  const std::vector<Case> cases = {
      {"plain repository", [] {}, kOwnerRealm, "", ""},
      {"realm id not a UUID", [] {}, "owner", bad_realm, bad_realm},
      {"another realm", [] {}, kGuestRealm, not_owner, not_owner},
      {"freezing archive", [&] { policy("freezing"); }, kOwnerRealm, ro, ro},
      {"preparing archive", [&] { policy("preparing"); }, kOwnerRealm, ro, ro},
      {"archived archive", [&] { policy("archived"); }, kOwnerRealm, "", ""},
      {"special purpose",
       [&] { records_->Repository(kOld, kOwnerRealm, "active", "upload_trash"); }, kOwnerRealm,
       special, ""},
      {"deleted shelf",
       [&] { records_->Repository(kOld, kOwnerRealm, "deleted", "upload_shelf"); }, kOwnerRealm,
       special, ""},
      {"live channel of the realm", [&] { channel(kOwnerRealm, "revoked", kOld); },
       kOwnerRealm, channel_err, ""},
      {"deleted channel", [&] { channel(kOwnerRealm, "deleted", kOld); }, kOwnerRealm, "", ""},
      {"channel of another realm", [&] { channel(kGuestRealm, "active", kOld); }, kOwnerRealm,
       "", ""},
      {"deleted repository with a channel",
       [&] {
         // A repository already deleted passes in spite of its live channel, whereas a deleted
         // shelf is still refused for its purpose.
         channel(kOwnerRealm, "active", kOld);
         records_->Repository(kOld, kOwnerRealm, "deleted");
       },
       kOwnerRealm, "", ""},
      {"broken channel record",
       [&] {
         // Valid JSON, but not an object. The generic check fails on it; the plain one does not
         // look at channels and allows the deletion.
         testing::WriteText(channels + "2.json", "[]");
         std::filesystem::permissions(channels + "2.json", std::filesystem::perms::owner_read |
                                                               std::filesystem::perms::owner_write);
       },
       kOwnerRealm, "upload channel record is invalid during repository deletion", ""},
      {"relative state root", [&] { publisher_.PublicShareStateRoot = "public"; }, kOwnerRealm,
       "upload channel state root is invalid", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back all that a setup can change: the channel directory, the record of kOld and the
    // state root, which the last case makes relative. This must come before setup runs.
    std::filesystem::remove_all(dir_ + "/public");
    records_->Repository(kOld, kOwnerRealm);
    publisher_.PublicShareStateRoot = dir_ + "/public";
    c.setup();
    EXPECT_EQ(publisher_.AuthorizeGenericDelete(base::Background(), kOld, c.realm).text(),
              c.want_generic);
    EXPECT_EQ(publisher_.AuthorizeDelete(base::Background(), kOld, c.realm).text(), c.want_plain);
  }
  EXPECT_TRUE(publisher_.AuthorizeDelete(base::Background(), kNew, kOwnerRealm).is(base::ErrNotExist));
  EXPECT_EQ(repo_->Head(), head_);
}

TEST_F(RepositoryOperationsTest, WithdrawRealmGrantsRevokesAndRebuildsOnce) {
  // The repository is named twice on purpose, and the result must still be one commit. The owner's
  // views stay as they are, since their access to kOld does not come from the grant.
  ASSERT_FALSE(publisher_.WithdrawRealmGrants(base::Background(), kGuestRealm, {kOld, kOld}));
  const std::string grant = std::string("admin/grants/") + kOld + "/" + kGuestRealm + ".json";
  EXPECT_EQ(Committed(), (std::set<std::string>{U(grant), U(View(kGuestClient))}));
  EXPECT_EQ(Log(), std::string("torvex: withdraw realm grants ") + kGuestRealm + "\n");
  RealmGrantRecord g;
  ASSERT_FALSE(decodeJSONFile(repo_->wc() + "/" + grant, g));
  EXPECT_EQ(g.state, "revoked");
  EXPECT_EQ(g.updated_at, kNow);
  EXPECT_EQ(records_->Entry(kGuestClient, kOld).access, "");

  // Nothing left to change: no commit, also for the empty list.
  ASSERT_FALSE(publisher_.WithdrawRealmGrants(base::Background(), kGuestRealm, {kOld}));
  ASSERT_FALSE(publisher_.WithdrawRealmGrants(base::Background(), kGuestRealm, {}));
  EXPECT_EQ(repo_->Head(), head_);

  EXPECT_TRUE(publisher_.WithdrawRealmGrants(base::Background(), kGuestRealm, {kNew})
                  .is(base::ErrNotExist));
  EXPECT_EQ(publisher_.WithdrawRealmGrants(base::Background(), "guest", {kOld}).text(),
            "realm grant withdrawal realm_id must be UUID");
  EXPECT_EQ(publisher_.WithdrawRealmGrants(base::Background(), kGuestRealm, {kOld, "x"}).text(),
            "realm grant withdrawal repo_id must be UUID");
  // The owner realm has no grant of its own repository to withdraw.
  EXPECT_TRUE(publisher_.WithdrawRealmGrants(base::Background(), kOwnerRealm, {kOld})
                  .is(base::ErrNotExist));
  EXPECT_EQ(repo_->Head(), head_);
}

TEST_F(RepositoryOperationsTest, RebuildCommitsOnlyChangesInsideTheWorkingCopy) {
  // Damages the authz file alone. The rebuild has to write it anew, yet has nothing to commit, as
  // the views are already right.
  testing::WriteText(publisher_.DataAuthzFile, "[groups]\n");
  ASSERT_FALSE(publisher_.RebuildGrantAuthority(base::Background()));
  EXPECT_EQ(repo_->Head(), head_);
  EXPECT_NE(Authz(), "[groups]\n");
  // Edits the grant in the working copy without committing it. The commit that follows holds the
  // guest's view and not this file, so the rebuild commits what it changed itself, not everything
  // that is modified.
  records_->Grant(kOld, kOwnerRealm, kGuestRealm, "rw");
  ASSERT_FALSE(publisher_.RebuildGrantAuthority(base::Background()));
  EXPECT_EQ(Committed(), (std::set<std::string>{U(View(kGuestClient))}));
  EXPECT_EQ(Log(), "torvex: rebuild realm grant authority\n");
  ServicePublisher incomplete = publisher_;
  incomplete.Runner = nullptr;
  EXPECT_EQ(incomplete.RebuildGrantAuthority(base::Background()).text(),
            "realm grant publisher is incomplete");
}

TEST_F(RepositoryOperationsTest, SnapshotRealmScope) {
  base::Result<RealmRemovalScope> scope = publisher_.SnapshotRealmScope(kOwnerRealm);
  ASSERT_TRUE(scope) << scope.error().text();
  // Empty although the realm has two clients: the snapshot does not fill in this list, so a caller
  // must not take it for a realm without clients.
  EXPECT_TRUE(scope->ClientIDs.empty());
  EXPECT_EQ(scope->OwnedRepoIDs, std::vector<std::string>{kOld});
  // Lists repositories of other realms that are granted to this one; kOld, which this realm grants
  // away, does not belong here.
  EXPECT_EQ(scope->ForeignGrantRepoIDs, std::vector<std::string>{kGuestRepo});
  // An initializing repository counts as owned, a deleted one does not, so the list changes from
  // kOld to kNew.
  records_->Repository(kNew, kOwnerRealm, "initializing");
  records_->Repository(kOld, kOwnerRealm, "deleted");
  scope = publisher_.SnapshotRealmScope(kOwnerRealm);
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->OwnedRepoIDs, std::vector<std::string>{kNew});

  // Without the grants directory there are simply no foreign grants, but without the repositories
  // directory the snapshot fails instead of reporting an empty scope.
  std::filesystem::remove_all(repo_->wc() + "/admin/grants");
  scope = publisher_.SnapshotRealmScope(kOwnerRealm);
  ASSERT_TRUE(scope);
  EXPECT_TRUE(scope->ForeignGrantRepoIDs.empty());
  std::filesystem::remove_all(repo_->wc() + "/admin/repositories");
  EXPECT_TRUE(publisher_.SnapshotRealmScope(kOwnerRealm).error().is(base::ErrNotExist));
  EXPECT_EQ(publisher_.SnapshotRealmScope("x").error().text(),
            "realm snapshot realm_id must be UUID");
  ServicePublisher no_wc;
  EXPECT_EQ(no_wc.SnapshotRealmScope(kOwnerRealm).error().text(),
            "authority service working copy is incomplete");
}

// Form and duplicates are checked within a list, so the same ID may stand in several lists. The
// last case shows that a UUID in braces is accepted and is not a duplicate of the bare one, as the
// texts differ.
TEST(RealmRemovalScopeTest, EachListOnItsOwn) {
  struct Case {
    RealmRemovalScope scope;
    const char* want;
  };
  const std::string a = kOwnerRealm;
  const std::string b = kGuestRealm;
  for (const Case& c : std::vector<Case>{
           {{{a}, {a}, {a}}, ""},
           {{{a, b}, {}, {b}}, ""},
           {{{"x"}, {}, {}}, "realm removal scope ID must be UUID"},
           {{{}, {}, {b, "x"}}, "realm removal scope ID must be UUID"},
           {{{}, {a, a}, {}}, "realm removal scope contains duplicate ID"},
           {{{a, "{" + a + "}"}, {}, {}}, ""},
       }) {
    EXPECT_EQ(validateScope(c.scope).text(), c.want);
  }
}

}  // namespace ops

}  // namespace
}  // namespace torvex::repoworker
