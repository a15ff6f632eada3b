/*
 * Exercises the server effects in two parts. The first uses stub publishers and effects to check
 * which error a projection refresh gives when a layer is missing. The second runs real svn tools
 * in a temporary directory, mostly through a DurableBackend that shares its effects object with
 * the fixture, so a test can change a setting and have the backend see it. Results are judged from
 * the files on disk, the committed record and exact error texts.
 */
#include "pkg/repoworker/server_effects.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "base/files.hpp"
#include "pkg/repoworker/authority_testing.hpp"
#include "pkg/repoworker/lock_guard.hpp"
#include "pkg/repoworker/svn_publish.hpp"
#include "pkg/repoworker/svn_testing.hpp"

namespace torvex::repoworker {
namespace {

// An authority that publishes but cannot rebuild.
class PublishOnly : public AuthorityPublisher {
 public:
  // What matters is the interfaces this class leaves out: casts to the rebuild, activation and
  // deletion interfaces give null, which is how the "cannot" errors below are reached.
  base::Error Publish(const base::Context&, const std::string&, const std::string&,
                      const std::string&, const std::string&, const std::string&) const override {
    return {};
  }
  base::Error Delete(const base::Context&, const std::string&, const std::string&) const override {
    return {};
  }
};

// Effects without an upload projection.
class BareEffects : public Effects {
 public:
  // Each operation succeeds, so an error from the backend can only come from the refresh interface
  // this class does not implement.
  base::Error CreateFSFS(const base::Context&, const std::string&,
                         const std::string&) const override { return {}; }
  base::Error PublishAuthority(const base::Context&, const std::string&, const std::string&,
                               const std::string&, const std::string&,
                               const std::string&) const override { return {}; }
  base::Error RollbackCreate(const base::Context&, const std::string&,
                             const std::string&) const override { return {}; }
  base::Error AuthorizeDelete(const base::Context&, const std::string&,
                              const std::string&) const override { return {}; }
  base::Error PrepareDelete(const base::Context&, const std::string&,
                            const std::string&) const override { return {}; }
  base::Error RestoreDelete(const base::Context&, const std::string&,
                            const std::string&) const override { return {}; }
  base::Error WithdrawAuthority(const base::Context&, const std::string&,
                                const std::string&) const override { return {}; }
  base::Result<base::Time> ArchiveAndDeleteFSFS(const base::Context&, const std::string&,
                                                const std::string&) const override {
    return base::Time{};
  }
};

TEST(UploadProjectionRefreshTest, ReachesTheAuthorityRebuildOrSaysWhatIsMissing) {
  // Each step fills in one more layer. With no effects at all, and then with effects that cannot
  // refresh, the backend answers for itself.
  DurableBackend backend;
  EXPECT_EQ(backend.RefreshUploadProjection(base::Background()).text(),
            "upload projection publisher unavailable");
  backend.Effects = std::make_shared<const BareEffects>();
  EXPECT_EQ(backend.RefreshUploadProjection(base::Background()).text(),
            "upload projection publisher unavailable");

  // From here the call gets through to ServerEffects, whose Authority is still null; the text
  // changes from the backend's to its own.
  auto effects = std::make_shared<ServerEffects>();
  backend.Effects = effects;
  EXPECT_EQ(backend.RefreshUploadProjection(base::Background()).text(),
            "upload authority rebuild unavailable");
  // The backend holds the same object, so setting the field here is enough and Effects need not be
  // assigned again.
  effects->Authority = std::make_shared<const PublishOnly>();
  EXPECT_EQ(backend.RefreshUploadProjection(base::Background()).text(),
            "upload authority rebuild unavailable");

  // A real publisher's rebuild answers; an incomplete one reads nothing. The
  // lock is free again for the second call.
  effects->Authority = std::make_shared<const PublisherAuthority>(ServicePublisher{});
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(backend.RefreshUploadProjection(base::Background()).text(),
              "realm grant publisher is incomplete");
  }
}

}  // namespace
}  // namespace torvex::repoworker

namespace torvex::repoworker {
namespace {

using testing::ReadText;
using testing::RunTool;
using testing::WriteText;

constexpr char kRealm[] = "0d9e8f7a-6b5c-4d3e-9f2a-1b0c9d8e7f6a";
constexpr char kClient[] = "c1111111-2222-4333-8444-555555555555";
constexpr char kOp[] = "3f2b8f0e-6a1c-4c1e-9a5e-2d1f0b7c9a11";
// The ID that Create is expected to hand out for kOp and kRealm. target() and canonical() are
// built on it, so a change to how IDs are formed has to be matched here.
constexpr char kRepo[] = "13789213-c558-5b72-8891-b0e455d2860b";

// A real service repository with one realm and client, the publisher over
// it, and server effects creating into <dir>/repos with a stand-in worker.
class ServerEffectsTest : public ::testing::Test {
 protected:
  // The order matters: the service repository must exist and hold the realm and client records as
  // a commit before a test publishes against it. The publisher is copied into the authority only
  // after its fields are set.
  void SetUp() override {
    dir_ = *base::MakeTempDir("server-effects-");
    service_ = std::make_unique<testing::ServiceRepository>(dir_);
    ASSERT_EQ(service_->Create(), "");
    testing::AuthorityRecords records(service_->wc());
    records.Realm(kRealm);
    records.Client(kClient, kRealm);
    // --force lets svn descend into the working copy's root, which is already versioned, and pick
    // up the new record files beneath it.
    ASSERT_EQ(RunTool(testing::kSvn, {"add", "-q", "--force", "--", service_->wc()}).exit_code, 0);
    ASSERT_EQ(RunTool(testing::kSvn, {"commit", "-q", "-m", "seed", "--", service_->wc()}).exit_code, 0);
    ServicePublisher publisher;
    publisher.ServiceWC = service_->wc();
    publisher.DataAuthzFile = dir_ + "/repos-authz";
    publisher.Runner = std::make_shared<SVNPublishRunner>(testing::kSvn, service_->wc());
    worker_ = dir_ + "/worker";
    // Stands in for the worker: a script that prints one version line. The doubled backslash
    // leaves the newline escape for the shell's printf to interpret, and the script needs its
    // execute bit set before it can be run.
    WriteText(worker_, "#!/bin/sh\nprintf 'torvex.lock-force-guard/v2\\n'\n");
    ::chmod(worker_.c_str(), 0755);
    effects_ = std::make_shared<ServerEffects>();
    effects_->SVNAdmin = testing::kSvnadmin;
    effects_->RepositoriesRoot = dir_ + "/repos";
    // The same path goes to the publisher and into svnserve.conf, so the server reads the file the
    // publisher is configured with.
    effects_->DataAuthzFile = publisher.DataAuthzFile;
    effects_->LockGuardExecutable = worker_;
    effects_->Authority = std::make_shared<const PublisherAuthority>(publisher);
    backend_.Root = dir_ + "/backend";
    backend_.URLPrefix = "svn+ssh://_torvex-client@example.org/";
    // Shared, not copied: later changes through effects_ also reach backend_.
    backend_.Effects = effects_;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string target() const { return effects_->RepositoriesRoot + "/" + kRepo; }
  // Repeats the naming rule of CreateFSFS; if that changes, the staging tests would otherwise look
  // in the wrong place.
  std::string staging() const { return effects_->RepositoriesRoot + "/.creating-" + kOp; }
  std::string canonical() const { return service_->Committed("admin/repositories/" + std::string(kRepo) + ".json"); }

  std::string dir_;
  std::unique_ptr<testing::ServiceRepository> service_;
  std::string worker_;
  std::shared_ptr<ServerEffects> effects_;
  DurableBackend backend_;
};

TEST_F(ServerEffectsTest, CreationMakesAVerifiedGuardedRepositoryAndPublishesIt) {
  base::Result<Repository> repo = backend_.Create(base::Background(), kOp, kRealm, "Docs");
  // A base::Result tests true on success, but a base::Error tests true on failure. That is why
  // ASSERT_TRUE wraps Create here while ASSERT_FALSE wraps the effects calls below.
  ASSERT_TRUE(repo) << repo.error().text();
  EXPECT_EQ(RunTool(testing::kSvnadmin, {"verify", "-q", target()}).exit_code, 0);
  EXPECT_EQ(ReadText(target() + "/conf/svnserve.conf"),
            "[general]\nanon-access = none\nauth-access = write\nauthz-db = " + dir_ +
                "/repos-authz\n");
  // The guards are links to the worker itself, so the link target is compared rather than the
  // hook's content.
  for (const char* hook : {"pre-lock", "pre-unlock"}) {
    EXPECT_EQ(std::filesystem::read_symlink(target() + "/hooks/" + hook).string(), worker_);
  }
  EXPECT_TRUE(std::filesystem::exists(target() + "/hooks/.torvex-lock-guards.lock"));
  EXPECT_FALSE(std::filesystem::exists(staging()));
  // Create leaves the record in its first state; it turns to "active" only with the Activate call
  // at the end.
  EXPECT_NE(canonical().find("\"initializing\""), std::string::npos);

  // Once created, a repeat of the file-system step only relinks a lost guard.
  std::filesystem::remove(target() + "/hooks/pre-unlock");
  // A program that exits with failure shows that svnadmin is not needed: had CreateFSFS run it,
  // the call would return an error.
  effects_->SVNAdmin = "/bin/false";
  ASSERT_FALSE(effects_->CreateFSFS(base::Background(), kRepo, kOp));
  EXPECT_EQ(std::filesystem::read_symlink(target() + "/hooks/pre-unlock").string(), worker_);

  ASSERT_FALSE(effects_->Activate(base::Background(), kRepo, kRealm));
  EXPECT_NE(canonical().find("\"active\""), std::string::npos);
}

TEST_F(ServerEffectsTest, StagingLeftoversAreFinishedOrRefused) {
  // A valid staging repository is finished without svnadmin.
  std::filesystem::create_directories(effects_->RepositoriesRoot);
  // Imitates a run that stopped straight after svnadmin, before configuration and guards were
  // written and before the rename.
  ASSERT_EQ(RunTool(testing::kSvnadmin, {"create", staging()}).exit_code, 0);
  effects_->SVNAdmin = "/bin/false";
  ASSERT_FALSE(effects_->CreateFSFS(base::Background(), kRepo, kOp));
  EXPECT_TRUE(validRepo(target()));
  EXPECT_NE(ReadText(target() + "/conf/svnserve.conf").find("authz-db = "), std::string::npos);
  // The configuration and the guard were both missing from the staged tree, so finding them here
  // shows that the later steps were run on it.
  EXPECT_EQ(std::filesystem::read_symlink(target() + "/hooks/pre-lock").string(), worker_);

  // An invalid one needs an operator.
  std::filesystem::remove_all(target());
  // An empty directory exists but is not a repository, so CreateFSFS refuses it and leaves it in
  // place. The test has to remove it before going on.
  std::filesystem::create_directories(staging());
  EXPECT_EQ(effects_->CreateFSFS(base::Background(), kRepo, kOp).text(),
            "invalid repository staging path exists");

  // A failed svnadmin names its output.
  std::filesystem::remove_all(staging());
  effects_->SVNAdmin = testing::kSvnadmin;
  // A copy keeps the failing tool away from effects_ and backend_.
  ServerEffects broken = *effects_;
  broken.SVNAdmin = dir_ + "/fake-svnadmin";
  WriteText(broken.SVNAdmin, "#!/bin/sh\necho disk full >&2\nexit 2\n");
  ::chmod(broken.SVNAdmin.c_str(), 0755);
  // The text is put together from the prefix, the exit status and the captured output. The script
  // writes to standard error, and the newline added by echo is kept.
  EXPECT_EQ(broken.CreateFSFS(base::Background(), kRepo, kOp).text(),
            "svnadmin create: exit status 2: disk full\n");

  struct Case {
    std::function<void(ServerEffects&)> change;
    std::string want;
  };
  // The first three stop before any tool is run. The last passes those checks and runs the real
  // svnadmin, because the authz path is looked at only after staging; it leaves a valid staging
  // repository behind.
  const std::vector<Case> cases = {
      {[](ServerEffects& e) { e.SVNAdmin = "svnadmin"; }, "svnadmin and repositories root must be absolute"},
      {[](ServerEffects& e) { e.RepositoriesRoot = ""; }, "svnadmin and repositories root must be absolute"},
      {[](ServerEffects& e) { e.Authority = nullptr; }, "authority publisher is required"},
      {[](ServerEffects& e) { e.DataAuthzFile = "authz"; }, "data authz path must be absolute"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so one broken setting does not carry over into the next.
    ServerEffects e = *effects_;
    c.change(e);
    EXPECT_EQ(e.CreateFSFS(base::Background(), kRepo, kOp).text(), c.want);
  }
}

TEST_F(ServerEffectsTest, RefusedPublicationCommitIsRolledBackAndTheRepeatSucceeds) {
  service_->RefuseCommits("no new repositories");
  base::Result<Repository> repo = backend_.Create(base::Background(), kOp, kRealm, "Docs");
  ASSERT_FALSE(repo);
  const std::string text = repo.error().text();
  // rfind with position 0 can match only at the start, which makes this a prefix test. The middle
  // of the message comes from svn and is left unchecked.
  EXPECT_EQ(text.rfind("publish authority: svn commit authority: ", 0), 0u) << text;
  // 28 is the length of the expected ending, so the number has to change along with the wording.
  EXPECT_EQ(text.substr(text.size() - 28), "; repository was rolled back") << text;
  // Commits are still refused at this point, so the rollback reached the tree without having to
  // commit a withdrawal.
  EXPECT_FALSE(std::filesystem::exists(target()));
  // The operation's own file is gone as well, and the reaper then reports no error.
  EXPECT_FALSE(std::filesystem::exists(backend_.Root + "/" + kOp + ".json"));
  ASSERT_FALSE(backend_.ReapFailedCreates(base::Background()));

  // Removing the hook that refused the commit lets the same operation ID run again from the start.
  // It must end with the same repository ID.
  std::filesystem::remove(service_->repo() + "/hooks/pre-commit");
  repo = backend_.Create(base::Background(), kOp, kRealm, "Docs");
  ASSERT_TRUE(repo) << repo.error().text();
  EXPECT_EQ(repo->RepoID, kRepo);
  EXPECT_TRUE(validRepo(target()));
}

TEST_F(ServerEffectsTest, RollbackWithdrawsAPublishedRecordAndRemovesTheTree) {
  ASSERT_TRUE(backend_.Create(base::Background(), kOp, kRealm, "Docs"));
  ASSERT_FALSE(effects_->RollbackCreate(base::Background(), kRepo, kRealm));
  EXPECT_FALSE(std::filesystem::exists(target()));
  // Withdrawal keeps the record and changes its state, so the test looks for "deleted" and not for
  // a missing file.
  EXPECT_NE(canonical().find("\"deleted\""), std::string::npos);
  // Gone already: the publisher agrees again and nothing is left to remove.
  ASSERT_FALSE(effects_->RollbackCreate(base::Background(), kRepo, kRealm));

  // Refused by the UUID check, before any path is built from it.
  EXPECT_EQ(effects_->RollbackCreate(base::Background(), "../x", kRealm).text(),
            "repository rollback repo ID is invalid");
  ServerEffects bare = *effects_;
  // Cleared on a copy, since a null authority must stop the rollback before it touches the tree.
  bare.Authority = nullptr;
  EXPECT_EQ(bare.RollbackCreate(base::Background(), kRepo, kRealm).text(),
            "repository rollback is incomplete");
}

TEST_F(ServerEffectsTest, QuotaMarkingAndTheAuthorityOperationsItNeeds) {
  // RealmQuotaBytes is still 0, so this succeeds although the repository does not exist yet.
  ASSERT_FALSE(effects_->MarkRealmQuota(base::Background(), kRepo, kRealm)) << "no quota set";
  // Set before Create because the test never marks this repository itself: the quota file and
  // pre-commit link found afterwards come from the backend's own call.
  effects_->RealmQuotaBytes = 1073741824;
  ASSERT_TRUE(backend_.Create(base::Background(), kOp, kRealm, "Docs"));
  EXPECT_NE(ReadText(target() + "/hooks/torvex-realm-quota.json").find(kRealm), std::string::npos);
  EXPECT_EQ(std::filesystem::read_symlink(target() + "/hooks/pre-commit").string(), worker_);
  EXPECT_EQ(effects_->MarkRealmQuota(base::Background(), "x", kRealm).text(),
            "realm quota repo_id must be a UUID");
  ServerEffects hookless = *effects_;
  // The missing executable is reported before the repository ID is examined or anything is
  // written.
  hookless.LockGuardExecutable = "";
  EXPECT_EQ(hookless.MarkRealmQuota(base::Background(), kRepo, kRealm).text(),
            "realm quota requires the worker hook executable and repositories root");

  // No paths are set, as neither call needs them: both fail on the publisher's type alone.
  ServerEffects publishing_only;
  publishing_only.Authority = std::make_shared<const PublishOnly>();
  EXPECT_EQ(publishing_only.Activate(base::Background(), kRepo, kRealm).text(),
            "authority publisher cannot activate repositories");
  EXPECT_EQ(publishing_only.AuthorizeDelete(base::Background(), kRepo, kRealm).text(),
            "authority publisher cannot authorize repository deletion");
}

}  // namespace
}  // namespace torvex::repoworker
