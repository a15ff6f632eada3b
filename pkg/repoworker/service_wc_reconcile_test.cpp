/*
 * Runs the reconciliation against a real repository and working copy made afresh in a temporary
 * directory for each test. One test dirties the copy in several ways and checks that all of it is
 * gone and that the head has arrived. The others make one stage fail, from the path check through
 * ownership and the first cleanup to the update, and tell the stages apart by the start of the
 * error text.
 */
#include "pkg/repoworker/service_wc_reconcile.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.hpp"
#include "base/users.hpp"
#include "pkg/repoworker/svn_testing.hpp"

namespace torvex::repoworker {
namespace {

using testing::kSvn;
using testing::ReadText;
using testing::RecordingSvn;
using testing::RecordingSvnRan;
using testing::RunTool;
using testing::ServiceRepository;
using testing::WriteText;

class ReconcileTest : public ::testing::Test {
 protected:
  // The ASSERT macros only leave the function they stand in, but googletest skips the test body
  // after a fatal failure here, so the tests can rely on repo_ being set.
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("reconcile-test-");
    ASSERT_TRUE(dir) << dir.error().text();
    dir_ = *dir;
    repo_ = std::make_unique<ServiceRepository>(dir_);
    ASSERT_EQ(repo_->Create(), "");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string wc(const std::string& rel) const { return repo_->wc() + "/" + rel; }

  std::string dir_;
  std::unique_ptr<ServiceRepository> repo_;
};

TEST_F(ReconcileTest, ThrowsAwayLocalChangesAndUpdatesToHead) {
  // This commit does not pass through the working copy under test, so the copy is behind the head
  // and the update has something to fetch.
  ASSERT_EQ(repo_->CommitElsewhere("admin/clients/new.json", "{\"new\": 1}\n"), "");
  const long head = repo_->Head();

  WriteText(wc("admin/realms/realm.json"), "{\"realm\": \"edited\"}\n");
  WriteText(wc("admin/stray.json"), "{}\n");
  WriteText(wc("admin/added/record.json"), "{}\n");
  // The directory is scheduled for addition but not committed. Revert unschedules it and leaves
  // the files, so its absence at the end depends on the cleanup that follows the revert.
  ASSERT_EQ(RunTool(kSvn, {"add", "--", wc("admin/added")}).exit_code, 0);
  // The ignore property is itself an uncommitted change. The revert drops it, so by the second
  // cleanup old.bak is no longer hidden by this pattern and goes as an unversioned file.
  ASSERT_EQ(RunTool(kSvn, {"propset", "svn:ignore", "*.bak", "--", wc("admin")}).exit_code, 0);
  WriteText(wc("admin/old.bak"), "ignored\n");
  // Guards against an empty test: the copy must be dirty before the call for a clean status
  // afterwards to mean something.
  ASSERT_NE(repo_->Status(), "");

  base::Error err = ReconcileServiceWorkingCopy(base::Background(), kSvn, repo_->wc());
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(repo_->Status(), "");
  EXPECT_EQ(ReadText(wc("admin/realms/realm.json")), "{\"realm\": 1}\n");
  EXPECT_FALSE(std::filesystem::exists(wc("admin/stray.json")));
  EXPECT_FALSE(std::filesystem::exists(wc("admin/added")));
  EXPECT_FALSE(std::filesystem::exists(wc("admin/old.bak")));
  EXPECT_EQ(ReadText(wc("admin/clients/new.json")), "{\"new\": 1}\n");
  EXPECT_EQ(repo_->WorkingRevision(), std::to_string(head) + "\n");
}

TEST_F(ReconcileTest, WorkingCopyOfAnotherUserIsRefusedBeforeAnySvnCommand) {
  base::Result<base::UserInfo> nobody = base::LookupUser("nobody");
  ASSERT_TRUE(nobody) << nobody.error().text();
  // Running as nobody, the changed owner would equal the effective uid and nothing would be
  // refused.
  if (::geteuid() == nobody->uid) GTEST_SKIP() << "needs to run as another user than nobody";
  // Giving a directory to another account needs root privilege or its equivalent. Only the top
  // directory changes owner, which is enough because the check looks at that path alone.
  ASSERT_EQ(::chown(repo_->wc().c_str(), nobody->uid, nobody->gid), 0);

  base::Error err =
      ReconcileServiceWorkingCopy(base::Background(), RecordingSvn(dir_), repo_->wc());
  EXPECT_EQ(err.text(), "service working copy " + repo_->wc() + " is owned by uid " +
                            std::to_string(nobody->uid) + ", but effective uid is " +
                            std::to_string(::geteuid()) +
                            "; run Torvex administrative commands as the service-state owner");
  EXPECT_FALSE(RecordingSvnRan(dir_));
  // The same directory passes once the expected uid is the one that owns it, so the refusal above
  // came from the comparison and not from the directory.
  EXPECT_FALSE(verifyServiceWorkingCopyOwnerForUID(repo_->wc(), nobody->uid));
}

TEST_F(ReconcileTest, FailuresNameTheStep) {
  // A bare command name is refused too, so svn is not looked up through PATH.
  EXPECT_EQ(ReconcileServiceWorkingCopy(base::Background(), "svn", repo_->wc()).text(),
            "service working-copy reconciliation paths must be absolute");
  EXPECT_EQ(ReconcileServiceWorkingCopy(base::Background(), kSvn, "").text(),
            "service working-copy reconciliation paths must be absolute");

  base::Error err = ReconcileServiceWorkingCopy(base::Background(), kSvn, dir_ + "/missing");
  EXPECT_EQ(err.text().rfind("inspect service working-copy owner: ", 0), 0u) << err.text();
  // The errno of the failed lstat must still be recognisable through the added prefix.
  EXPECT_TRUE(err.is(base::ErrNotExist));

  // The test creates this directory itself, so the ownership check passes and the first svn
  // command is the one that fails.
  const std::string plain = dir_ + "/plain";
  std::filesystem::create_directories(plain);
  err = ReconcileServiceWorkingCopy(base::Background(), kSvn, plain);
  EXPECT_EQ(err.text().rfind("svn cleanup service working copy: exit status 1: ", 0), 0u)
      << err.text();
  EXPECT_NE(err.text().find("is not a working copy"), std::string::npos) << err.text();
}

TEST_F(ReconcileTest, UnreachableRepositoryFailsInUpdate) {
  // The working copy still points to the old location. Cleanup and revert work from data kept
  // inside the copy, so update is the first step that misses the repository.
  std::filesystem::rename(repo_->repo(), dir_ + "/moved");
  WriteText(wc("format.json"), "changed\n");
  base::Error err = ReconcileServiceWorkingCopy(base::Background(), kSvn, repo_->wc());
  EXPECT_EQ(err.text().rfind("svn update service working copy: exit status 1: ", 0), 0u)
      << err.text();
  // The steps before the update ran.
  EXPECT_EQ(ReadText(wc("format.json")), "{\"schema\": \"format/v1\"}\n");
}

TEST_F(ReconcileTest, EndedContextStopsTheCommands) {
  // The context has ended before the call. The path and ownership checks do not consult it, so the
  // cancellation shows up in the first svn step.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  base::Error err = ReconcileServiceWorkingCopy(ctx, kSvn, repo_->wc());
  EXPECT_TRUE(err.is(base::ErrCanceled)) << err.text();
  EXPECT_EQ(err.text().rfind("svn cleanup service working copy: ", 0), 0u) << err.text();
}

}  // namespace
}  // namespace torvex::repoworker
