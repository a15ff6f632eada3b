/*
 * Checks how file ownership is worked out from real Subversion history: svnadmin makes the
 * repositories, svnmucc commits to them through a tunnel that names the committer, and
 * SVNPathOwners reads the result. One fixture shares a single eight-revision repository among its
 * tests and gives each test fresh authority records, so realms, clients and grants vary while the
 * history stays fixed. The cache fixture builds a repository per test because its tests change the
 * history or replace the directory. Expected trees are written by hand and compared entry by
 * entry, object IDs included. A table test of the lock release path rule comes last.
 */
#include "pkg/repoworker/path_ownership.hpp"

#include "base/quote.hpp"
#include "pkg/repoworker/lock_release_path.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "pkg/pathownership/replay.hpp"
#include "pkg/repoworker/authority_testing.hpp"
#include "pkg/repoworker/svn_testing.hpp"

namespace torvex::repoworker {
namespace {

namespace fs = std::filesystem;
namespace po = pathownership;
using testing::AuthorityRecords;
using testing::RunTool;
using testing::WriteText;

constexpr const char* kRepo = "3f1c2b7a-1111-4a5b-9c8d-0123456789ab";
constexpr const char* kOwner = "a0000000-0000-4000-8000-000000000001";
constexpr const char* kGrantee = "b0000000-0000-4000-8000-000000000002";
// Client ids are what Subversion stores as the commit author. The authority records map each one
// to a realm, so a client id never appears as an owner in the expected trees, only as a committer.
constexpr const char* kOwnerClient = "c0000000-0000-4000-8000-00000000000a";
constexpr const char* kGranteeClient = "c0000000-0000-4000-8000-00000000000b";

// A data repository below <dir>/repos whose commits a real svn client makes
// through svnserve with the committing client's id as tunnel user.
class DataRepository {
 public:
  explicit DataRepository(std::string dir, std::string repo_id = kRepo)
      : dir_(std::move(dir)), repo_id_(std::move(repo_id)) {}

  // Returns an empty string on success and the tool's output on failure, as Commit does, so that a
  // failed assertion against "" prints the cause. It must run before Commit, which needs the
  // tunnel script and the content file written here.
  std::string Create() {
    fs::create_directories(dir_ + "/repos");
    WriteText(dir_ + "/tunnel",
              "#!/bin/sh\nexec /usr/bin/svnserve -t --tunnel-user=\"$TVX_USER\" -r " + dir_ +
                  "/repos\n");
    // Subversion starts the tunnel as a program, so the script needs its execute bit.
    fs::permissions(dir_ + "/tunnel", fs::perms::owner_all);
    WriteText(dir_ + "/content", "text\n");
    testing::ToolRun r = RunTool(testing::kSvnadmin, {"create", "--", path()});
    return r.exit_code == 0 ? "" : r.output;
  }

  // One commit of svnmucc actions; "put PATH" writes fixed content.
  std::string Commit(const std::string& client, std::vector<std::string> actions) {
    base::Command cmd;
    cmd.path = "/usr/bin/svnmucc";
    // The tunnel scheme "tvx" exists only through this config option, and the private config
    // directory keeps the settings of the user running the tests out of the commit. With -U the
    // paths in the actions are relative to the repository root.
    cmd.args = {"--non-interactive", "--config-dir", dir_ + "/config", "--config-option",
                "config:tunnels:tvx=" + dir_ + "/tunnel", "-U",
                "svn+tvx://localhost/" + repo_id_, "-m", "change"};
    // svnmucc's put takes a local file and then a target, so {"put", "a"} becomes put
    // <dir>/content a. Each element equal to "put" is expanded this way, which means no path in a
    // commit may itself be named "put".
    for (std::size_t i = 0; i < actions.size(); ++i) {
      if (actions[i] == "put") {
        cmd.args.push_back("put");
        cmd.args.push_back(dir_ + "/content");
        continue;
      }
      cmd.args.push_back(actions[i]);
    }
    cmd.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "TVX_USER=" + client};
    cmd.stdout_to = base::Output::Capture(1 << 16);
    cmd.stderr_to = base::Output::Capture(1 << 16);
    base::Result<base::CommandResult> ran = cmd.run(base::Background());
    if (!ran) return ran.error().text();
    return ran->state.success() ? "" : ran->stdout_data + ran->stderr_data;
  }

  [[nodiscard]] std::string root() const { return dir_ + "/repos"; }
  [[nodiscard]] std::string path() const { return root() + "/" + repo_id_; }
  // svnlook ends its output with a newline, which has to go before the UUID is compared or built
  // into an object ID.
  [[nodiscard]] std::string uuid() const {
    return std::string(base::TrimSpace(RunTool(testing::kSvnlook, {"uuid", path()}).output));
  }

 private:
  std::string dir_;
  std::string repo_id_;
};

// Set once by SetUpTestSuite after the commits and read by the free function ExpectSnapshot, which
// has no access to the fixture.
std::string& SharedUUID() {
  static std::string uuid;
  return uuid;
}

// What a head file is expected to derive from. The creation path starts with a slash, unlike the
// map keys, which are current paths without one; committer is a client id and owner a realm id.
struct Origin {
  std::string created_at;  // absolute creation path
  std::int64_t revision;
  std::string committer;
  std::string owner;
};

// The members are public because the case tables call them through a PathOwnersTest&. A test body
// is a class derived from the fixture, and C++ would refuse it protected access through a
// reference to the base.
class PathOwnersTest : public ::testing::Test {
 public:
  // Builds the history once for the whole suite. Tests must not commit to it, since the expected
  // trees and the boundary cases depend on the head being revision 8.
  static void SetUpTestSuite() {
    base::Result<std::string> dir = base::MakeTempDir("path-owners-");
    ASSERT_TRUE(dir);
    shared_ = new std::string(*dir);
    DataRepository repo(*shared_);
    ASSERT_EQ(repo.Create(), "");
    const std::string o = kOwnerClient;
    const std::string g = kGranteeClient;
    // The position in this list is the revision number, so inserting or reordering a commit shifts
    // the expected origins and the grant boundaries. In r6, "cp 4 t/x" takes the file created in
    // r1, not the one that replaced it in r5. In r7, d3/f is removed within the copying commit, so
    // only d3/g is left of d3. In r8 the empty source is the root at r7.
    const std::vector<std::pair<std::string, std::vector<std::string>>> commits = {
        {o, {"mkdir", "d", "put", "d/f", "put", "d/g", "put", "a", "put", "keep", "mkdir", "t",
             "put", "t/x"}},                                        // r1
        {g, {"put", "a"}},                                          // r2: modify
        {o, {"mv", "a", "a2", "mv", "d", "d2"}},                   // r3: moves
        {g, {"cp", "3", "keep", "keep-copy"}},                     // r4: copy keeps source
        {g, {"rm", "t/x", "put", "t/x", "put", "b5"}},             // r5: replace
        {o, {"cp", "4", "t/x", "old-x", "rm", "t/x"}},             // r6: older source
        {g, {"cp", "6", "d2", "d3", "rm", "d3/f"}},                // r7: deletion inside
        {o, {"cp", "7", "", "branch"}},                            // r8: copy of the root
    };
    for (const auto& [client, actions] : commits) ASSERT_EQ(repo.Commit(client, actions), "");
    SharedUUID() = repo.uuid();
  }
  static void TearDownTestSuite() {
    fs::remove_all(*shared_);
    delete shared_;
  }

  // Rebuilds the records in a new directory without any grant; each test adds the grant it needs.
  // UnavailableOwners also calls this by hand between its cases.
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("path-owners-wc-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    records_ = std::make_unique<AuthorityRecords>(dir_ + "/wc");
    records_->Realm(kOwner, "owner");
    records_->Realm(kGrantee, "grantee");
    records_->Repository(kRepo, kOwner);
    records_->Client(kOwnerClient, kOwner);
    records_->Client(kGranteeClient, kGrantee);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes an active "rw" grant to the grantee's realm. The tests vary the boundary revision and
  // the repository UUID the boundary refers to; nullopt leaves the grant without a boundary.
  void GrantRW(std::optional<std::int64_t> cutoff, const std::string& uuid) {
    RealmGrantRecord g;
    g.schema = std::string(kRealmGrantSchema);
    g.repo_id = kRepo;
    g.owner_realm_id = kOwner;
    g.recipient_realm_id = kGrantee;
    g.access = "rw";
    g.state = "active";
    g.path_owner_policy = "first_committer";
    g.path_owner_cutoff_revision = cutoff;
    g.path_owner_repository_uuid = uuid;
    g.created_at = testing::kSeeded;
    g.updated_at = testing::kSeeded;
    records_->Put(dir_ + "/wc/admin/grants/" + kRepo + "/" + kGrantee + ".json", g);
  }

  [[nodiscard]] SVNPathOwners Owners(const std::string& cache = "") const {
    return SVNPathOwners(testing::kSvn, *shared_ + "/repos", dir_ + "/wc", cache);
  }

  static std::string* shared_;
  std::string dir_;
  std::unique_ptr<AuthorityRecords> records_;
};
std::string* PathOwnersTest::shared_ = nullptr;

// The head tree of the history above, before the root copy is added.
std::map<std::string, Origin> ExpectedBeforeBranch(const std::string& grantee_from_r5) {
  const std::string o = kOwnerClient;
  const std::string g = kGranteeClient;
  // A moved file keeps its origin: a2 is still /a from r1, and the grantee's edit in r2 changes
  // nothing. A copy whose source stays is a new file of the copying client. Only b5 (r5) and d3/g
  // (r7) depend on the argument; keep-copy, also the grantee's, dates from r4 and no test sets a
  // boundary below that.
  return {
      {"a2", {"/a", 1, o, kOwner}},
      {"d2/f", {"/d/f", 1, o, kOwner}},
      {"d2/g", {"/d/g", 1, o, kOwner}},
      {"keep", {"/keep", 1, o, kOwner}},
      {"keep-copy", {"/keep-copy", 4, g, kOwner}},
      {"b5", {"/b5", 5, g, grantee_from_r5}},
      {"old-x", {"/old-x", 6, o, kOwner}},
      {"d3/g", {"/d3/g", 7, g, grantee_from_r5}},
  };
}

std::map<std::string, Origin> Expected(const std::string& grantee_from_r5) {
  std::map<std::string, Origin> want = ExpectedBeforeBranch(grantee_from_r5);
  // Copying the root in r8 leaves the sources in place, so all eight files reappear as new ones
  // created by the owner's client, giving 16 entries. Only the paths of this second map are used,
  // so the realm passed to it does not matter.
  for (const auto& [path, origin] : ExpectedBeforeBranch(kOwner)) {
    want["branch/" + path] = {"/branch/" + path, 8, kOwnerClient, kOwner};
  }
  return want;
}

void ExpectSnapshot(const po::Snapshot& snap, const std::map<std::string, Origin>& want) {
  EXPECT_EQ(snap.Revision, 8);
  EXPECT_EQ(snap.RepositoryUUID, SharedUUID());
  // Equal sizes together with a lookup of each entry below show that nothing is missing, provided
  // the snapshot repeats no path.
  ASSERT_EQ(snap.Entries.size(), want.size());
  for (const po::Entry& e : snap.Entries) {
    auto it = want.find(e.Path);
    ASSERT_NE(it, want.end()) << e.Path;
    const std::string scope = std::string(kRepo) + ":" + snap.RepositoryUUID;
    // The ID is built from the repository and the place of creation, not from the current path: a2
    // is expected to have the ID of /a at revision 1, so a move does not change it.
    EXPECT_EQ(e.ID, po::ObjectID(scope, it->second.revision, it->second.created_at)) << e.Path;
    EXPECT_EQ(e.CreatedRevision, it->second.revision) << e.Path;
    EXPECT_EQ(e.FirstCommitter, it->second.committer) << e.Path;
    EXPECT_EQ(e.OwnerRealmID, it->second.owner) << e.Path;
  }
}

TEST_F(PathOwnersTest, OwnersFollowTheGrantBoundary) {
  // The boundary is exclusive. With 4, the grantee keeps b5 from r5 and d3/g from r7, while
  // keep-copy from r4 stays with the owner realm.
  GrantRW(4, SharedUUID());
  base::Result<po::Snapshot> snap = Owners().Snapshot(base::Background(), kRepo);
  ASSERT_TRUE(snap) << snap.error().text();
  ExpectSnapshot(*snap, Expected(kGrantee));

  // A query for one path has to agree with the snapshot on both sides of the boundary: b5 was
  // created in r5, keep-copy in r4.
  base::Result<std::string> owner = Owners().PathOwner(base::Background(), kRepo, "b5");
  ASSERT_TRUE(owner) << owner.error().text();
  EXPECT_EQ(*owner, kGrantee);
  owner = Owners().PathOwner(base::Background(), kRepo, "keep-copy");
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, kOwner);
}

// In each case every file belongs to the owner realm, those the grantee's client created included.
// A boundary of 8 equals the head, so no file comes after it; a boundary of 4 has no effect when
// the grant names another UUID.
TEST_F(PathOwnersTest, GrantsThatLeaveTheOwner) {
  const struct {
    const char* name;
    std::function<void(PathOwnersTest&)> grant;
  } cases[] = {
      {"no grant", [](PathOwnersTest&) {}},
      {"another repository incarnation", [](PathOwnersTest& t) {
         t.GrantRW(4, "0e6f6a7c-0000-4000-8000-00000000dead");
       }},
      {"boundary at the head", [](PathOwnersTest& t) { t.GrantRW(8, SharedUUID()); }},
      {"read grant", [](PathOwnersTest& t) {
         t.records_->Grant(kRepo, kOwner, kGrantee, "r");
       }},
      {"revoked grant", [](PathOwnersTest& t) {
         t.records_->Grant(kRepo, kOwner, kGrantee, "", "revoked");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share the records of one SetUp, so the grant of the previous case has to go first.
    fs::remove_all(dir_ + "/wc/admin/grants");
    c.grant(*this);
    base::Result<po::Snapshot> snap = Owners().Snapshot(base::Background(), kRepo);
    ASSERT_TRUE(snap) << snap.error().text();
    ExpectSnapshot(*snap, Expected(kOwner));
  }
}

// When ownership cannot be settled, the whole snapshot fails instead of falling back to the owner
// realm. A boundary of 9 lies past head 8 and is an error, whereas 8 in the test above is
// accepted.
TEST_F(PathOwnersTest, UnavailableOwners) {
  const struct {
    const char* name;
    std::function<void(PathOwnersTest&)> setup;
  } cases[] = {
      {"rw grant without boundary", [](PathOwnersTest& t) { t.GrantRW(std::nullopt, ""); }},
      {"history behind the boundary", [](PathOwnersTest& t) { t.GrantRW(9, SharedUUID()); }},
      {"unknown committer", [](PathOwnersTest& t) {
         fs::remove(t.dir_ + "/wc/admin/clients/" + kGranteeClient + ".json");
       }},
      {"owner realm not active", [](PathOwnersTest& t) {
         t.records_->Realm(kOwner, "owner", "removing");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases delete a client record or change a realm's state, so each starts from new records.
    // The framework's own TearDown removes the last directory.
    TearDown();
    SetUp();
    c.setup(*this);
    base::Result<po::Snapshot> snap = Owners().Snapshot(base::Background(), kRepo);
    ASSERT_FALSE(snap);
    EXPECT_TRUE(snap.error().is(ErrPathOwnerUnavailable)) << snap.error().text();
  }
}

// Only a file at the head has an owner: d2 is a directory and t/x was deleted in r6. The leading
// slash of /a2 is refused by the lock release path rule, hence the different message.
TEST_F(PathOwnersTest, PathOwnerRefusals) {
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"d2", "authoritative path owner is unavailable"},
      {"t/x", "authoritative path owner is unavailable"},
      {"/a2", "lock release path must be canonical and repository-relative"},
  };
  for (const auto& c : cases) {
    base::Result<std::string> owner = Owners().PathOwner(base::Background(), kRepo, c.path);
    ASSERT_FALSE(owner) << c.path;
    EXPECT_EQ(owner.error().text(), c.want) << c.path;
  }
}

TEST_F(PathOwnersTest, HeadOfTheRepository) {
  base::Result<RepositoryRevision> head = Owners().Head(base::Background(), kRepo);
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(head->Number, 8);
  EXPECT_EQ(head->UUID, SharedUUID());
  // A non-empty identity also shows that the new repository was recognised as FSFS.
  EXPECT_EQ(head->HistoryIdentity.size(), 64u);

  SVNPathOwners relative = Owners();
  relative.SVN = "svn";
  EXPECT_EQ(relative.Head(base::Background(), kRepo).error().text(),
            "ownership authority paths must be absolute");
  EXPECT_FALSE(Owners().Head(base::Background(), "not-a-uuid"));
  // Well-formed, but one digit away from kRepo, so no such directory exists. Unlike the malformed
  // id above, it is expected to fail while the history is read.
  base::Result<RepositoryRevision> missing =
      Owners().Head(base::Background(), "3f1c2b7a-1111-4a5b-9c8d-0123456789ac");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("read SVN ownership history: "));
}

// Each test of the cache owns its repository, since it commits and replaces.
class HistoryCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("history-cache-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    repo_ = std::make_unique<DataRepository>(dir_);
    ASSERT_EQ(repo_->Create(), "");
    ASSERT_EQ(repo_->Commit(kOwnerClient, {"put", "one"}), "");
    AuthorityRecords records(dir_ + "/wc");
    records.Realm(kOwner, "owner");
    records.Repository(kRepo, kOwner);
    records.Client(kOwnerClient, kOwner);
    // Both clients belong to the owner realm, so a test can change a revision's author without
    // needing a grant or changing the file's owner.
    records.Client(kGranteeClient, kOwner);
    owners_ = SVNPathOwners(testing::kSvn, repo_->root(), dir_ + "/wc", dir_ + "/cache");
  }
  void TearDown() override { fs::remove_all(dir_); }

  [[nodiscard]] std::string CachePath() const {
    return dir_ + "/cache/" + std::string(kRepo) + ".history.json";
  }
  // Marks the cached entry so that a reuse shows; the file stays valid.
  void MarkCache() const {
    std::string text = testing::ReadText(CachePath());
    const std::string id = po::ObjectID(std::string(kRepo) + ":" + repo_->uuid(), 1, "/one");
    const std::size_t at = text.find(id);
    ASSERT_NE(at, std::string::npos) << text;
    // The replacement has the length of a real ID. A replay computes the real ID again, so an ID
    // of 64 f's in a later snapshot proves that the entry came from the cache file.
    text.replace(at, id.size(), std::string(64, 'f'));
    WriteText(CachePath(), text);
  }
  // Returns an empty snapshot on failure, so callers assert the number of entries before they
  // index.
  po::Snapshot Take() const {
    base::Result<po::Snapshot> snap = owners_.Snapshot(base::Background(), kRepo);
    EXPECT_TRUE(snap) << snap.error().text();
    return snap ? *snap : po::Snapshot{};
  }

  std::string dir_;
  std::unique_ptr<DataRepository> repo_;
  SVNPathOwners owners_;
};

TEST_F(HistoryCacheTest, HitReusesTheFile) {
  po::Snapshot first = Take();
  ASSERT_EQ(first.Entries.size(), 1u);
  const std::string stored = testing::ReadText(CachePath());
  EXPECT_NE(stored.find("\"schema\": \"torvex.ownership-history/v2\""), std::string::npos);
  // The cache holds history but no owners, because records and grants can change without a commit.
  // A cache hit must still report the owner realm, as checked below.
  EXPECT_EQ(stored.find("owner_realm_id"), std::string::npos);
  MarkCache();
  po::Snapshot hit = Take();
  ASSERT_EQ(hit.Entries.size(), 1u);
  EXPECT_EQ(hit.Entries[0].ID, std::string(64, 'f'));
  EXPECT_EQ(hit.Entries[0].OwnerRealmID, kOwner);
}

TEST_F(HistoryCacheTest, ChangedAuthorIsPickedUpAndRewritten) {
  Take();
  MarkCache();
  WriteText(dir_ + "/author", kGranteeClient);
  // Setting svn:author rewrites a revision property and creates no revision, so the head stays at
  // 1. The cached entry therefore remains usable, but its committer has to be refreshed and
  // written back.
  ASSERT_EQ(RunTool(testing::kSvnadmin,
                    {"setrevprop", repo_->path(), "-r", "1", "svn:author", dir_ + "/author"})
                .exit_code,
            0);
  po::Snapshot after = Take();
  ASSERT_EQ(after.Entries.size(), 1u);
  EXPECT_EQ(after.Entries[0].FirstCommitter, kGranteeClient);
  EXPECT_EQ(after.Entries[0].ID, std::string(64, 'f'));  // still the cache
  EXPECT_NE(testing::ReadText(CachePath()).find(kGranteeClient), std::string::npos);
}

TEST_F(HistoryCacheTest, NewCommitOrReplacedRepositoryReplays) {
  const std::string real_id = po::ObjectID(std::string(kRepo) + ":" + repo_->uuid(), 1, "/one");
  Take();
  MarkCache();
  // The head moves from 1 to 2, so the marked file no longer matches and the real ID has to come
  // back.
  ASSERT_EQ(repo_->Commit(kOwnerClient, {"put", "two"}), "");
  po::Snapshot replayed = Take();
  ASSERT_EQ(replayed.Entries.size(), 2u);
  EXPECT_EQ(replayed.Entries[0].ID, real_id);

  MarkCache();
  // The replacement has the same UUID, head and content; what differs is the directory's inode,
  // which is part of the history identity. Copying before removing matters: while both directories
  // exist they cannot share an inode.
  fs::copy(repo_->path(), repo_->path() + ".new", fs::copy_options::recursive);
  fs::remove_all(repo_->path());
  fs::rename(repo_->path() + ".new", repo_->path());
  po::Snapshot again = Take();
  ASSERT_EQ(again.Entries.size(), 2u);
  EXPECT_EQ(again.Entries[0].ID, real_id);
}

// A new repository is at revision 0 with an empty root. That is a valid snapshot without entries,
// not an error.
TEST(PathOwnersEmpty, RevisionZeroHasNoEntries) {
  base::Result<std::string> dir = base::MakeTempDir("path-owners-empty-");
  ASSERT_TRUE(dir);
  DataRepository repo(*dir);
  ASSERT_EQ(repo.Create(), "");
  AuthorityRecords records(*dir + "/wc");
  records.Realm(kOwner, "owner");
  records.Repository(kRepo, kOwner);
  SVNPathOwners owners(testing::kSvn, repo.root(), *dir + "/wc");
  base::Result<po::Snapshot> snap = owners.Snapshot(base::Background(), kRepo);
  ASSERT_TRUE(snap) << snap.error().text();
  EXPECT_EQ(snap->Revision, 0);
  EXPECT_TRUE(snap->Entries.empty());
  fs::remove_all(*dir);
}

TEST(PathOwnersAmbiguous, TwoCopiesOfOneMovedSource) {
  base::Result<std::string> dir = base::MakeTempDir("path-owners-ambiguous-");
  ASSERT_TRUE(dir);
  DataRepository repo(*dir);
  ASSERT_EQ(repo.Create(), "");
  ASSERT_EQ(repo.Commit(kOwnerClient, {"put", "a"}), "");
  // Source a is removed in the commit that copies it to both b and c, so either copy could be its
  // continuation. The snapshot must fail rather than pick one; a single copy with the removal, as
  // in r3 of the shared history, counts as a move.
  ASSERT_EQ(repo.Commit(kOwnerClient, {"cp", "1", "a", "b", "cp", "1", "a", "c", "rm", "a"}), "");
  AuthorityRecords records(*dir + "/wc");
  records.Realm(kOwner, "owner");
  records.Repository(kRepo, kOwner);
  SVNPathOwners owners(testing::kSvn, repo.root(), *dir + "/wc");
  base::Result<po::Snapshot> snap = owners.Snapshot(base::Background(), kRepo);
  ASSERT_FALSE(snap);
  EXPECT_TRUE(snap.error().is(po::ErrAmbiguousContinuation)) << snap.error().text();
  fs::remove_all(*dir);
}

}  // namespace
}  // namespace torvex::repoworker

namespace torvex::repoworker {
namespace {

TEST(LockReleasePath, Rule) {
  // The path with a NUL byte is given its length of 3, since a plain literal would end at the NUL
  // and test the valid path "a". The length limit is inclusive: 4096 bytes pass and 4097 fail.
  const struct {
    std::string path;
    bool ok;
  } cases[] = {
      {"docs/report.pdf", true}, {"a", true},          {"", false},
      {"/a", false},             {" a", false},        {"a ", false},
      {"a//b", false},           {"a/./b", false},     {"a/../b", false},
      {"a/", false},             {".", false},         {"..", false},
      {"../a", false},           {"a\\b", false},      {std::string("a\0b", 3), false},
      {"a\nb", false},           {std::string(4096, 'x'), true},
      {std::string(4097, 'x'), false},
  };
  for (const auto& c : cases) {
    base::Error err = validateLockReleasePath(c.path);
    EXPECT_EQ(err.ok(), c.ok) << base::quote(c.path);
    if (!c.ok) {
      EXPECT_EQ(err.text(), "lock release path must be canonical and repository-relative");
    }
  }
}

}  // namespace
}  // namespace torvex::repoworker
