/*
 * Runs CheckRepositoryOwnership over a repository made by svnadmin and checks which entry it
 * reports, and with what text, once files have been given to other accounts. The fixture needs
 * root, because the tests change owners with lchown; without root they are skipped. Most tests run
 * the check as root, so root is the expected owner, while one forks a child that gives up root and
 * runs it under a uid without a name. Found stores the returned error in the fixture and hands out
 * a pointer to its typed form.
 */
#include "pkg/repoworker/repository_ownership_unix.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/child_testing.hpp"
#include "base/files.hpp"
#include "base/users.hpp"
#include "pkg/repoworker/svn_testing.hpp"

namespace torvex::repoworker {
namespace {

using testing::RunTool;
using testing::WriteText;

constexpr uid_t kNoAccount = 54321;  // a uid with no account on the test machine

class RepositoryOwnershipTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion here leaves dir_ or repo_ unset, but TearDown still runs
  // afterwards.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to other accounts";
    // Below a directory every account can search: one test checks as an
    // unnamed account.
    base::Result<std::string> dir = base::testing::MakeReachableTempDir("ownership-test-");
    ASSERT_TRUE(dir) << dir.error().text();
    dir_ = *dir;
    // Closed to other accounts, so the test that checks under another uid must first give this
    // directory to that uid.
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
    repo_ = dir_ + "/repo";
    testing::ToolRun created = RunTool(testing::kSvnadmin, {"create", repo_});
    ASSERT_EQ(created.exit_code, 0) << created.output;
    base::Result<base::UserInfo> nobody = base::LookupUser("nobody");
    ASSERT_TRUE(nobody) << nobody.error().text();
    nobody_ = nobody->uid;
  }
  void TearDown() override {
    // Guards the case where SetUp was skipped before it had a directory.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Uses lchown so that a symbolic link changes owner itself; chown would follow it and change the
  // target instead. The gid of -1 leaves the group as it was.
  static void Own(const std::string& path, uid_t uid) {
    ASSERT_EQ(::lchown(path.c_str(), uid, static_cast<gid_t>(-1)), 0) << path;
  }
  // The ownership error of a check; `err_` keeps it alive.
  const RepositoryOwnershipError* Found(base::Error err) {
    EXPECT_TRUE(err) << "no error";
    // Replaces the error kept by the previous call, so a pointer from an earlier Found must not be
    // used after this.
    err_ = std::move(err);
    return err_.as<RepositoryOwnershipError>();
  }

  std::string dir_;
  std::string repo_;
  uid_t nobody_ = 0;
  base::Error err_;
};

TEST_F(RepositoryOwnershipTest, AnOwnRepositoryPasses) {
  EXPECT_FALSE(CheckRepositoryOwnership(repo_));
}

TEST_F(RepositoryOwnershipTest, AForeignFileIsNamedWithTheRepairCommand) {
  Own(repo_ + "/db/revs/0/0", nobody_);
  base::Error err = CheckRepositoryOwnership(repo_);
  const RepositoryOwnershipError* found = Found(err);
  ASSERT_NE(found, nullptr) << err.text();
  EXPECT_EQ(found->Repo, repo_);
  EXPECT_EQ(found->Path, "db/revs/0/0");
  EXPECT_EQ(found->UID, nobody_);
  EXPECT_EQ(found->WantUID, 0u);
  // The name appears in the sentence and in the chown command, while the number stands in brackets
  // after each name.
  EXPECT_EQ(err.text(), "repository file db/revs/0/0 is owned by nobody (uid " +
                            std::to_string(nobody_) +
                            "), not by root (uid 0) that runs the repository worker; the server "
                            "installer corrects it, or: chown -R root " +
                            repo_);
  EXPECT_EQ(found->Error(), err.text());
}

TEST_F(RepositoryOwnershipTest, TheDirectoryItselfIsDot) {
  Own(repo_, kNoAccount);
  const RepositoryOwnershipError* found = Found(CheckRepositoryOwnership(repo_));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Path, ".");
  EXPECT_EQ(found->UID, kNoAccount);
  EXPECT_NE(found->Error().find("is owned by uid 54321, not by root (uid 0)"), std::string::npos)
      << found->Error();
}

TEST_F(RepositoryOwnershipTest, TheFirstForeignEntryInWalkOrderIsReported) {
  // Depth first, names in byte order: conf/ and its entries come before db/,
  // and db/format before db/revs/.
  Own(repo_ + "/db/revs/0/0", nobody_);
  // Four foreign entries exist at once; they are set in an order unlike the walk's, so the order
  // of the chown calls cannot explain the result.
  Own(repo_ + "/db/format", nobody_);
  Own(repo_ + "/hooks", kNoAccount);
  Own(repo_ + "/conf/svnserve.conf", kNoAccount);
  struct Step {
    const char* repair;  // handed back to root before the next check
    const char* want;
  };
  const Step steps[] = {
      {"", "conf/svnserve.conf"},
      {"conf/svnserve.conf", "db/format"},
      {"db/format", "db/revs/0/0"},
      {"db/revs/0/0", "hooks"},
  };
  for (const Step& step : steps) {
    // The empty string in the first step means nothing is repaired yet. Each later step returns
    // the entry just reported, so the next foreign one becomes the first.
    if (*step.repair != '\0') Own(repo_ + "/" + step.repair, 0);
    const RepositoryOwnershipError* found = Found(CheckRepositoryOwnership(repo_));
    ASSERT_NE(found, nullptr) << step.want;
    EXPECT_EQ(found->Path, step.want);
  }
}

TEST_F(RepositoryOwnershipTest, SymbolicLinksAreJudgedByTheirOwnOwner) {
  const std::string outside = dir_ + "/outside";
  WriteText(outside, "x");
  Own(outside, nobody_);
  // A link of ours to a foreign file passes: the target is not looked at.
  ASSERT_EQ(::symlink(outside.c_str(), (repo_ + "/hooks/linked").c_str()), 0);
  // This link leads to the directory that holds both the repository and the foreign file, so a
  // walk that followed it would report a foreign entry.
  ASSERT_EQ(::symlink(dir_.c_str(), (repo_ + "/hooks/dir-link").c_str()), 0);
  EXPECT_FALSE(CheckRepositoryOwnership(repo_));
  // A foreign link to our own file is reported.
  Own(repo_ + "/hooks/linked", nobody_);
  const RepositoryOwnershipError* found = Found(CheckRepositoryOwnership(repo_));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Path, "hooks/linked");
}

TEST_F(RepositoryOwnershipTest, AMissingRepositoryIsTheWalksError) {
  base::Error err = CheckRepositoryOwnership(dir_ + "/missing");
  EXPECT_TRUE(err.is(base::ErrNotExist)) << err.text();
  // A failed walk carries no ownership error, which lets a caller tell it from a wrong owner.
  EXPECT_EQ(err.as<RepositoryOwnershipError>(), nullptr);
}

// The checking account has no name: its label and the repair command use
// the bare number.
TEST_F(RepositoryOwnershipTest, AnUnnamedCheckingAccount) {
  // The directory has mode 0700, so the child could not reach the repository below it without
  // owning it.
  ASSERT_EQ(::chown(dir_.c_str(), kNoAccount, static_cast<gid_t>(-1)), 0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(repo_)) {
    Own(entry.path().string(), kNoAccount);
  }
  // The iterator yields only what lies below repo_, so the top directory is handed over
  // separately. After that, format is the one entry with another owner.
  Own(repo_, kNoAccount);
  Own(repo_ + "/format", 0);

  base::Result<base::Pipe> pipe = base::MakePipe();
  ASSERT_TRUE(pipe);
  // The check runs in a child because dropping root cannot be undone, and the parent still needs
  // root to clean up.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first: once the uid is no longer root, the process may not change its gid
    // freely.
    if (::setresgid(kNoAccount, kNoAccount, kNoAccount) != 0 ||
        ::setresuid(kNoAccount, kNoAccount, kNoAccount) != 0) {
      ::_exit(2);
    }
    // The text goes back through the pipe and the kind of error through the exit code: 0 for an
    // ownership error, 3 for anything else, 2 if the ids could not be changed.
    base::Error err = CheckRepositoryOwnership(repo_);
    (void)base::WriteAll(pipe->write.get(), err.text());
    ::_exit(err.as<RepositoryOwnershipError>() != nullptr ? 0 : 3);
  }
  (void)pipe->write.close();
  // Reading ends when no write end is open, which is why the parent closed its own copy first.
  base::Result<std::string> text = base::ReadAll(pipe->read.get(), 4096);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Checked only after waitpid, so a failed read does not leave the child unreaped.
  ASSERT_TRUE(text);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << *text;
  EXPECT_EQ(*text,
            "repository file format is owned by root (uid 0), not by uid 54321 that runs the "
            "repository worker; the server installer corrects it, or: chown -R 54321 " +
                repo_);
}

// An account without a name falls back to its number. The label then drops the brackets, giving
// "uid 54321" instead of repeating the number.
TEST(UIDNamesTest, NamesAndLabels) {
  EXPECT_EQ(uidName(0), "root");
  EXPECT_EQ(uidLabel(0), "root (uid 0)");
  EXPECT_EQ(uidName(kNoAccount), "54321");
  EXPECT_EQ(uidLabel(kNoAccount), "uid 54321");
}

}  // namespace
}  // namespace torvex::repoworker
