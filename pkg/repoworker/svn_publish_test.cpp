/*
 * Drives the publisher with a real svn client and repository, judging it by the head revision, the
 * committed text and the files left in the working copy. The fixture builds a new repository for
 * each test, and tests write files straight into its working copy before publishing them. Where a
 * test has to show that no command ran at all, a recording client takes the place of svn.
 */
#include "pkg/repoworker/svn_publish.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.hpp"
#include "pkg/repoworker/svn_testing.hpp"

namespace torvex::repoworker {
namespace {

using testing::kSvn;
using testing::ReadText;
using testing::RecordingSvn;
using testing::RecordingSvnRan;
using testing::ServiceRepository;
using testing::WriteText;

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("publish-test-");
    ASSERT_TRUE(dir) << dir.error().text();
    dir_ = *dir;
    repo_ = std::make_unique<ServiceRepository>(dir_);
    // Create reports failure as text, so the empty string means success.
    std::string err = repo_->Create();
    ASSERT_EQ(err, "");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  SVNPublishRunner runner() const { return SVNPublishRunner(kSvn, repo_->wc()); }
  std::string wc(const std::string& rel) const { return repo_->wc() + "/" + rel; }

  std::string dir_;
  std::unique_ptr<ServiceRepository> repo_;
};

TEST_F(PublishTest, NewRecordInNewDirectoriesIsCommittedInOneCommit) {
  // Two files and several new directories must raise the head by exactly one, which is what proves
  // a single commit.
  const long before = repo_->Head();
  const std::string grant = wc("admin/grants/r1/realm-a.json");
  const std::string realm = wc("admin/realms/realm.json");
  WriteText(grant, "{\"grant\": true}\n");
  WriteText(realm, "{\"realm\": 2}\n");
  base::Error err = runner().Publish(base::Background(), {grant, realm}, "torvex: grant");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(repo_->Head(), before + 1);
  EXPECT_EQ(repo_->Committed("admin/grants/r1/realm-a.json"), "{\"grant\": true}\n");
  EXPECT_EQ(repo_->Committed("admin/realms/realm.json"), "{\"realm\": 2}\n");
  EXPECT_EQ(repo_->Status(), "");
}

TEST_F(PublishTest, CommitTargetsNameAddedDirectoriesOutermostFirstAndEachPathOnce) {
  const std::string file = wc("admin/grants/r1/realm-a.json");
  WriteText(file, "{}\n");
  // commitTargets only reads the schedule, so the test adds the file itself; --parents schedules
  // "admin/grants" and "r1" along with it.
  ASSERT_EQ(testing::RunTool(kSvn, {"add", "--parents", "--", file}).exit_code, 0);
  std::vector<std::string> targets =
      runner().commitTargets(base::Background(), repo_->wc(), {file, wc("format.json"), file});
  // "admin" is missing because it is versioned already, and the file given twice appears once. The
  // format file lies directly in the root and so brings no directory.
  EXPECT_EQ(targets, (std::vector<std::string>{wc("admin/grants"), wc("admin/grants/r1"), file,
                                               wc("format.json")}));
}

TEST_F(PublishTest, UnchangedAndRepeatedPathsCommitNothing) {
  const long before = repo_->Head();
  const std::string format = wc("format.json");
  // All three spellings clean to one path. The commit does run, but svn makes no new revision when
  // nothing has changed.
  base::Error err = runner().Publish(
      base::Background(), {format, format, repo_->wc() + "/./format.json"}, "torvex: nothing");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(repo_->Head(), before);
}

TEST_F(PublishTest, PathsOutsideTheWorkingCopyRunNothing) {
  SVNPublishRunner fake(RecordingSvn(dir_), repo_->wc());
  // The second path merely shares the working copy's name as a prefix, and the third starts inside
  // it but climbs out through "..".
  base::Error err = fake.Publish(
      base::Background(),
      {dir_ + "/data-authz", repo_->wc() + "-other/x.json", repo_->wc() + "/../outside.json"},
      "torvex: outside");
  EXPECT_FALSE(err) << err.text();
  EXPECT_FALSE(RecordingSvnRan(dir_));
  err = fake.Publish(base::Background(), {}, "torvex: empty");
  EXPECT_FALSE(err) << err.text();
  EXPECT_FALSE(RecordingSvnRan(dir_));
}

TEST_F(PublishTest, RefusedCommitPutsTheFilesBack) {
  // The refusal comes at the commit, after both adds have succeeded, so the rollback faces a
  // scheduled addition and a modified file at once.
  repo_->RefuseCommits("quota exceeded");
  const long before = repo_->Head();
  const std::string fresh = wc("admin/clients/c1.json");
  const std::string realm = wc("admin/realms/realm.json");
  WriteText(fresh, "{\"client\": 1}\n");
  WriteText(realm, "{\"realm\": \"changed\"}\n");
  base::Error err = runner().Publish(base::Background(), {fresh, realm}, "torvex: refused");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("svn commit authority: exit status 1: ", 0), 0u) << err.text();
  EXPECT_NE(err.text().find("quota exceeded"), std::string::npos) << err.text();
  EXPECT_EQ(repo_->Head(), before);
  // Reverting alone would leave the new file on disk as unversioned; the rollback has to delete it
  // as well.
  EXPECT_FALSE(std::filesystem::exists(fresh));
  EXPECT_EQ(ReadText(realm), "{\"realm\": 1}\n");
  // The directory added on the way stays scheduled until the next
  // reconciliation; the files themselves are back.
  const std::string status = repo_->Status();
  EXPECT_EQ(status.find("c1.json"), std::string::npos) << status;
  EXPECT_EQ(status.find("realm.json"), std::string::npos) << status;
}

TEST_F(PublishTest, FailedAddRollsBackWhatWasAdded) {
  const std::string fresh = wc("admin/clients/c1.json");
  WriteText(fresh, "{}\n");
  // Not a working copy path svn can add: a name svn reserves.
  const std::string reserved = wc(".svn/entries-x");
  // The order matters: the first path is added before the second fails, so the rollback must reach
  // back to earlier paths.
  base::Error err = runner().Publish(base::Background(), {fresh, reserved}, "torvex: bad");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("svn add authority: exit status 1: ", 0), 0u) << err.text();
  EXPECT_FALSE(std::filesystem::exists(fresh));
}

TEST_F(PublishTest, RelativePathsAreRefused) {
  // The path list is empty, yet the error appears: the configured paths are checked before
  // anything else, even when there is nothing to publish.
  EXPECT_EQ(SVNPublishRunner("svn", repo_->wc()).Publish(base::Background(), {}, "m").text(),
            "svn publisher paths must be absolute");
  EXPECT_EQ(SVNPublishRunner(kSvn, "wc").Publish(base::Background(), {}, "m").text(),
            "svn publisher paths must be absolute");
}

}  // namespace
}  // namespace torvex::repoworker
