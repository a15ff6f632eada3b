/*
 * Checks the grant rules at two levels. The projection and the authz text are tested as plain
 * functions on models built in memory, while RebuildTest writes record files to a temporary
 * directory and runs rebuildGrantAuthority over them. The fixture calls that inner method
 * directly, so neither the publisher check nor Runner takes part. Its tests compare the returned
 * list of changed paths, the view generations and the authz text, which together show both what
 * was written and what was left alone.
 */
#include "pkg/repoworker/grant_rebuild.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "base/files.hpp"
#include "pkg/repoworker/authority_testing.hpp"
#include "pkg/repoworker/service_publisher.hpp"
#include "pkg/repoworker/svn_testing.hpp"

namespace torvex::repoworker {
namespace {

using clientview::Repository;
using testing::AuthorityRecords;

// The leading characters set the sort order that the expected lists and texts rely on: repository
// A before B, and clients 1, 2, 3 in turn.
constexpr char kOwner[] = "0d9e8f7a-6b5c-4d3e-9f2a-1b0c9d8e7f6a";
constexpr char kGuest[] = "1e9e8f7a-6b5c-4d3e-9f2a-1b0c9d8e7f6a";
constexpr char kRepoA[] = "a1111111-2222-4333-8444-555555555555";
constexpr char kRepoB[] = "b1111111-2222-4333-8444-555555555555";
constexpr char kClient1[] = "c1111111-2222-4333-8444-555555555555";
constexpr char kClient2[] = "c2222222-2222-4333-8444-555555555555";
constexpr char kClient3[] = "c3333333-2222-4333-8444-555555555555";

// A fixed clock value, so that generated_at can be compared exactly.
const base::Time kNow = base::Time::FromUnix(1'800'000'000);

RepositoryArchivePolicy Policy(const std::string& state) {
  RepositoryArchivePolicy p;
  p.schema = std::string(kArchivePolicySchema);
  p.state = state;
  return p;
}

// The empty root is enough here because the record is only built in memory and used as a value.
repositoryRecord Record(const std::string& id, const std::string& owner,
                        const std::string& purpose = "") {
  return AuthorityRecords("").RepoRecord(id, owner, "active", purpose);
}

// Fills only the members the projection reads from a current entry; name, url and state come from
// the repository record instead.
Repository Current(const std::string& id, const std::string& access,
                   const std::string& attachment = "", const std::string& digest = "") {
  Repository e;
  e.repo_id = id;
  e.access = access;
  e.attachment_policy = attachment;
  e.metadata_digest = digest;
  return e;
}

// Each case projects one repository, kRepoA owned by kOwner, for one realm, role and kind. The
// cases pair a right with the rule that lowers or removes it, such as a grant of "rw" that role
// "ro" turns into "r".
TEST(ProjectedRepositoriesTest, AccessFollowsOwnershipGrantsRoleKindPurposeAndArchive) {
  struct Case {
    const char* name;
    std::function<void(repositoryRecord&)> edit;
    const char* grant;  // access of kGuest's grant on the repository; "" none
    const char* realm;
    const char* role;
    const char* kind;
    std::vector<Repository> current;
    const char* want_access;  // "" = left out
    // Not compared when want_access is "", since no entry exists then.
    const char* want_attachment;
  };
  const auto none = [](repositoryRecord&) {};
  // The returned lambda holds the bare pointer, so the argument must outlive the table; the string
  // literals used below do.
  const auto purpose = [](const char* p) { return [p](repositoryRecord& r) { r.purpose = p; }; };
  const auto archive = [](const char* s) {
    return [s](repositoryRecord& r) { r.archive_policy = Policy(s); };
  };
  // The archive cases show that having a policy is not enough to restrict access: "freezing" and
  // "released" leave "rw", while "preparing", "archived" and "releasing" give "r". In "mobile
  // keeps r" the wanted attachment is empty because a device's stored policy is copied without the
  // "optional" default.
  const std::vector<Case> cases = {
      {"owner desktop", none, "", kOwner, "normal", "desktop", {}, "rw", "optional"},
      {"owner read-only role", none, "", kOwner, "ro", "desktop", {}, "r", "optional"},
      {"grantee r", none, "r", kGuest, "normal", "", {}, "r", "optional"},
      {"grantee rw", none, "rw", kGuest, "normal", "", {}, "rw", "optional"},
      {"grantee rw read-only role", none, "rw", kGuest, "ro", "", {}, "r", "optional"},
      {"other realm without grant", none, "", kGuest, "normal", "", {}, "", ""},
      {"upload shelf", purpose("upload_shelf"), "", kOwner, "normal", "", {}, "r", "optional"},
      {"upload trash", purpose("upload_trash"), "", kOwner, "normal", "", {}, "rw", "optional"},
      {"archive preparing", archive("preparing"), "", kOwner, "normal", "", {}, "r", "optional"},
      {"archive freezing", archive("freezing"), "rw", kGuest, "normal", "", {}, "rw", "optional"},
      {"archive archived", archive("archived"), "rw", kGuest, "normal", "", {}, "r", "optional"},
      {"archive releasing", archive("releasing"), "", kOwner, "normal", "", {}, "r", "optional"},
      {"archive released", archive("released"), "", kOwner, "normal", "", {}, "rw", "optional"},
      {"existing entry keeps its policy and digest", none, "", kOwner, "normal", "",
       {Current(kRepoA, "rw", "required", "d1")}, "rw", "required"},
      {"mobile never gains a repository", none, "", kOwner, "normal", "mobile", {}, "", ""},
      {"mobile keeps r", none, "rw", kGuest, "normal", "mobile", {Current(kRepoA, "r")}, "r", ""},
      {"mobile keeps rw while granted", none, "rw", kGuest, "normal", "mobile",
       {Current(kRepoA, "rw", "required")}, "rw", "required"},
      {"mobile loses an ungranted repository", none, "", kGuest, "normal", "mobile",
       {Current(kRepoA, "rw")}, "", ""},
      {"mobile never sees a purpose", purpose("upload_trash"), "", kOwner, "normal", "mobile",
       {Current(kRepoA, "rw")}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GrantRepositories repos;
    repositoryRecord r = Record(kRepoA, kOwner);
    c.edit(r);
    repos[kRepoA] = r;
    GrantIndex grants;
    // No grant means no index entry at all, rather than an entry with empty access.
    if (*c.grant) {
      RealmGrantRecord g;
      g.access = c.grant;
      // Written in the key form "<repo_id>:<recipient_realm_id>"; the recipient is kGuest even in
      // cases that project for kOwner.
      grants[std::string(kRepoA) + ":" + kGuest] = g;
    }
    std::vector<Repository> got =
        projectedRepositories(repos, grants, c.realm, c.role, c.kind, c.current);
    if (!*c.want_access) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    // An ASSERT, because the checks below index got[0].
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].access, c.want_access);
    EXPECT_EQ(got[0].attachment_policy, c.want_attachment);
    // Compared with the edited copy, so a purpose set by the case is expected in the entry too.
    EXPECT_EQ(got[0].url, r.url);
    EXPECT_EQ(got[0].state, "active");
    EXPECT_EQ(got[0].purpose, r.purpose);
  }
}

TEST(ProjectedRepositoriesTest, EntriesAreSortedAndCarryTheRecordsMembers) {
  GrantRepositories repos;
  repositoryRecord shelf = Record(kRepoB, kOwner, "upload_shelf");
  shelf.parent_repo_id = kRepoA;
  // The projection passes a state through without filtering on it; deleted records are dropped
  // earlier, when the model is loaded.
  shelf.state = "initializing";
  repositoryRecord parent = Record(kRepoA, kOwner);
  parent.editing_policy = "lock_required";
  repos[kRepoB] = shelf;
  repos[kRepoA] = parent;
  // The grant index can stay empty because ownership alone gives access.
  std::vector<Repository> got = projectedRepositories(repos, {}, kOwner, "normal", "", {});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].repo_id, kRepoA);
  EXPECT_EQ(got[0].editing_policy, "lock_required");
  EXPECT_EQ(got[1].parent_repo_id, kRepoA);
  EXPECT_EQ(got[1].state, "initializing");
  EXPECT_EQ(got[1].display_name, shelf.display_name);
  EXPECT_EQ(got[1].owner_realm_id, kOwner);
}

// Without repositories neither loop of the renderer adds anything, and the header still makes a
// complete file.
TEST(RenderCanonicalGrantAuthzTest, EmptyModelIsTheGroupsHeaderAlone) {
  EXPECT_EQ(renderCanonicalGrantAuthz({}, {}, {}), "[groups]\n");
}

TEST(RenderCanonicalGrantAuthzTest, GroupsThenSectionsWithTheLargeFileAreaClosed) {
  GrantRepositories repos;
  repos[kRepoB] = Record(kRepoB, kOwner);
  repos[kRepoA] = Record(kRepoA, kOwner);
  // Makes kRepoA read-only while kRepoB stays open, so the same "rw" input lands in different
  // groups: kClient1 is a reader of A but an owner of B.
  repos[kRepoA].archive_policy = Policy("archived");
  // kClient3 belongs to the realm that does not own the repositories, which makes it a writer of B
  // rather than an owner.
  GrantClients clients{{kClient2, {kOwner, ""}}, {kClient1, {kOwner, ""}}, {kClient3, {kGuest, ""}}};
  EffectiveAccess effective{
      {kClient1, {{kRepoA, "rw"}, {kRepoB, "rw"}}},
      {kClient2, {{kRepoB, "rw"}}},
      {kClient3, {{kRepoA, "rw"}, {kRepoB, "rw"}}},
  };
  const std::string a = kRepoA;
  const std::string b = kRepoB;
  // The whole text is compared because the rebuild decides by exact equality whether to write. An
  // empty group keeps the space after its equals sign.
  const std::string want = "[groups]\n"
                           "owner-" + a + " = \n"
                           "writer-" + a + " = \n"
                           "reader-" + a + " = " + kClient1 + "," + kClient3 + "\n"
                           "owner-" + b + " = " + kClient1 + "," + kClient2 + "\n"
                           "writer-" + b + " = " + kClient3 + "\n"
                           "reader-" + b + " = \n"
                           "\n[" + a + ":/]\n@owner-" + a + " = rw\n@writer-" + a +
                           " = rw\n@reader-" + a + " = r\n* =\n"
                           "\n[" + a + ":/.torvex-whales]\n* =\n"
                           "\n[" + b + ":/]\n@owner-" + b + " = rw\n@writer-" + b +
                           " = rw\n@reader-" + b + " = r\n* =\n"
                           "\n[" + b + ":/.torvex-whales]\n* =\n";
  EXPECT_EQ(renderCanonicalGrantAuthz(repos, clients, effective), want);
}

// A service working copy as plain files; nothing here commits.
class RebuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("grant-rebuild-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    Init();
  }
  // Kept apart from SetUp so that a test can recreate the records in an emptied directory.
  // records_ must be replaced first, since the publisher takes its working copy path from it.
  void Init() {
    records_ = AuthorityRecords(dir_ + "/wc");
    publisher_.ServiceWC = records_.wc();
    // Lies beside the working copy, not inside it.
    publisher_.DataAuthzFile = dir_ + "/repos-authz";
    publisher_.Now = [] { return kNow; };
    records_.Realm(kOwner, "owner-team");
    records_.Realm(kGuest);
    // The three clients cover an owner with full access, an owner limited by role "ro", and a
    // guest whose right comes from the grant below.
    records_.Client(kClient1, kOwner);
    records_.Client(kClient2, kOwner, "ro");
    records_.Client(kClient3, kGuest);
    records_.Repository(kRepoA, kOwner);
    records_.Grant(kRepoA, kOwner, kGuest, "r");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::vector<std::string> Rebuild() {
    base::Result<std::vector<std::string>> changed = publisher_.rebuildGrantAuthority();
    EXPECT_TRUE(changed) << changed.error().text();
    return changed ? *changed : std::vector<std::string>{};
  }
  // An unexpected success returns "", so a comparison with the wanted message fails as well.
  std::string RebuildError() {
    base::Result<std::vector<std::string>> changed = publisher_.rebuildGrantAuthority();
    EXPECT_FALSE(changed);
    return changed ? "" : changed.error().text();
  }
  // Replacing a file through a rename gives the path another inode, which shows a rewrite even
  // when the bytes are the same. A failed stat gives 0.
  static ino_t Inode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  std::string dir_;
  // Only a placeholder until Init assigns the real root.
  AuthorityRecords records_{""};
  ServicePublisher publisher_;
};

TEST_F(RebuildTest, FirstRebuildProjectsEveryViewAndTheSecondWritesNothing) {
  const std::vector<std::string> first = Rebuild();
  // Views come in client id order and the authz file last. No repository record is listed, because
  // kRepoA's parent and state did not change.
  EXPECT_EQ(first, (std::vector<std::string>{records_.ViewPath(kClient1), records_.ViewPath(kClient2),
                                             records_.ViewPath(kClient3), publisher_.DataAuthzFile}));
  EXPECT_EQ(records_.Entry(kClient1, kRepoA).access, "rw");
  EXPECT_EQ(records_.Entry(kClient2, kRepoA).access, "r");
  EXPECT_EQ(records_.Entry(kClient3, kRepoA).access, "r");
  clientview::View v = records_.View(kClient1);
  // The fixture writes its views with generation 1, and one stored change adds one.
  EXPECT_EQ(v.generation, 2);
  EXPECT_EQ(v.generated_at, kNow);
  EXPECT_EQ(v.realm_alias, "owner-team");
  const std::string authz = testing::ReadText(publisher_.DataAuthzFile);
  // The newline in the pattern ends the group, so this also proves that kClient1 is the only owner
  // listed.
  EXPECT_NE(authz.find(std::string("owner-") + kRepoA + " = " + kClient1 + "\n"), std::string::npos);
  // kClient2 belongs to the owning realm but stands among the readers, because its role already
  // lowered its access to "r".
  EXPECT_NE(authz.find(std::string("reader-") + kRepoA + " = " + kClient2 + "," + kClient3 + "\n"),
            std::string::npos);

  // An empty list of changes is only what the method reports; the inode numbers check the files
  // themselves.
  std::vector<ino_t> before;
  for (const std::string& p : first) before.push_back(Inode(p));
  EXPECT_TRUE(Rebuild().empty());
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(Inode(first[i]), before[i]) << first[i];
  EXPECT_EQ(records_.View(kClient1).generation, 2);
}

TEST_F(RebuildTest, OnlyWhatChangedIsRewritten) {
  Rebuild();
  // A grant made "rw" changes the guest's view and the authz file only.
  records_.Grant(kRepoA, kOwner, kGuest, "rw");
  // The guest moves from the reader group to the writer group, while the owner's views project to
  // the same lists and are skipped.
  EXPECT_EQ(Rebuild(), (std::vector<std::string>{records_.ViewPath(kClient3), publisher_.DataAuthzFile}));
  EXPECT_EQ(records_.Entry(kClient3, kRepoA).access, "rw");
  // A damaged authz file alone is rewritten alone.
  testing::WriteText(publisher_.DataAuthzFile, "[groups]\n");
  // The views still match the records, so only the text comparison finds a difference.
  EXPECT_EQ(Rebuild(), std::vector<std::string>{publisher_.DataAuthzFile});
  // An alias change reaches every view of the realm.
  records_.Realm(kOwner, "new-name");
  // The authz file holds no alias and stays as it is, and the guest's view belongs to the other
  // realm.
  EXPECT_EQ(Rebuild(), (std::vector<std::string>{records_.ViewPath(kClient1), records_.ViewPath(kClient2)}));
  EXPECT_EQ(records_.View(kClient2).realm_alias, "new-name");
}

TEST_F(RebuildTest, DeletedLastRepositoryEmptiesTheViewsWithTheNextGeneration) {
  Rebuild();
  records_.Repository(kRepoA, kOwner, "deleted");
  // The grant has to be revoked along with the deletion: left active, it would name a repository
  // absent from the model and stop the load.
  records_.Grant(kRepoA, kOwner, kGuest, "", "revoked");
  Rebuild();
  clientview::View v = records_.View(kClient3);
  EXPECT_TRUE(v.repositories.empty());
  // Generation 1 from the fixture, 2 from the first rebuild, and 3 from the one that empties the
  // list.
  EXPECT_EQ(v.generation, 3);
  EXPECT_EQ(testing::ReadText(publisher_.DataAuthzFile), "[groups]\n");
}

TEST_F(RebuildTest, InconsistentRecordsStopTheRebuildBeforeTheAuthzFile) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string want;
  };
  // Each damage is applied to an otherwise consistent set of records, so the wanted message can
  // only come from that one change. The last realm cases differ in the tail of the message:
  // "<nil>" when the record was read but rejected, the read error when there was no record.
  const std::vector<Case> cases = {
      {"grant owner conflicts", [&] { records_.Grant(kRepoA, kGuest, kOwner, "r"); },
       "canonical realm grant owner conflicts with repository"},
      {"grant of a missing repository", [&] { records_.Grant(kRepoB, kOwner, kGuest, "r"); },
       "canonical realm grant owner conflicts with repository"},
      {"broken grant",
       [&] { testing::WriteText(records_.wc() + "/admin/grants/x/y.json", "{}"); },
       "canonical realm grant is invalid"},
      {"foreign repository record",
       [&] { testing::WriteText(records_.RepoPath(kRepoB), R"({"schema":"torvex.other/v1"})"); },
       "canonical repository record is invalid"},
      {"missing view",
       [&] { std::filesystem::remove(records_.ViewPath(kClient3)); },
       "open " + records_.ViewPath(kClient3) + ": No such file or directory"},
      {"view of another realm", [&] { records_.WriteView(kClient3, kOwner, "normal", {}); },
       "client projection realm conflicts with canonical client"},
      {"realm not active", [&] { records_.Realm(kGuest, "", "removing"); },
       std::string("client projection realm record is invalid: realm_id=") + kGuest +
           " schema=\"torvex.realm/v1\" state=\"removing\": <nil>"},
      {"realm record missing",
       [&] { std::filesystem::remove(records_.wc() + "/admin/realms/" + kGuest + ".json"); },
       std::string("client projection realm record is invalid: realm_id=") + kGuest +
           " schema=\"\" state=\"\": open " + records_.wc() + "/admin/realms/" + kGuest +
           ".json: No such file or directory"},
      {"client id not a UUID",
       [&] {
         // Schema and state must be the accepted ones here, or the record would be skipped before
         // its id is checked.
         testing::WriteText(records_.wc() + "/admin/clients/bad.json",
                            R"({"schema":"torvex.client-instance/v1","state":"active","client_id":"bad"})");
       },
       "canonical client record is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case damaged or wrote, and Init then fills the directory again.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    Init();
    c.damage();
    EXPECT_EQ(RebuildError(), c.want);
    // Cases that damage kClient3 or its realm fail only after the views of kClient1 and kClient2
    // were handled, yet the authz file must still not appear.
    EXPECT_FALSE(std::filesystem::exists(publisher_.DataAuthzFile));
  }
}

TEST_F(RebuildTest, ClientsDirectoryIsRequiredAndInactiveClientsDoNotCount) {
  // This record has no realm_id or kind, which does not matter because its state excludes it
  // before either is used.
  testing::WriteText(records_.wc() + "/admin/clients/" + kClient3 + ".json",
                     std::string(R"({"schema":"torvex.client-instance/v1","state":"revoked","client_id":")") +
                         kClient3 + "\"}");
  Rebuild();
  EXPECT_EQ(records_.View(kClient3).generation, 1);  // no longer projected
  std::filesystem::remove_all(records_.wc() + "/admin/clients");
  // A missing directory is an error, not an empty client list, which would otherwise render an
  // authz file with empty groups.
  EXPECT_NE(RebuildError().find("No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace torvex::repoworker
