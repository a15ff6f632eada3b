/*
 * Runs the write gate against real repositories made with svnadmin. The fixture creates a
 * repository named by a canonical id, reads the UUID that Subversion gave it and can write a
 * protection record with its matching audit file. The tests then damage one part at a time and
 * compare the whole error text. A last test without the fixture covers the directory checks on
 * which the gate's path lookup rests.
 */
#include "pkg/repoworker/archive_protection.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "pkg/repoworker/archive_testing.hpp"
#include "pkg/repoworker/authority.hpp"
#include "pkg/repoworker/lock_guard.hpp"
#include "pkg/repoworker/svn_testing.hpp"

namespace torvex::repoworker {
namespace {

constexpr char kRepo[] = "5e5e5e5e-1111-4222-8333-444444444444";

// A real repository named by its canonical id, protected in state `state`.
class ArchiveProtectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("archive-protection-");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    Init();
  }
  // Kept apart from SetUp so that the table test can build a new repository for each case.
  // svnadmin create generates a new UUID, so uuid_ changes with it and records have to be built
  // after this call.
  void Init() {
    repo_ = dir_ + "/" + kRepo;
    testing::ToolRun r = testing::RunTool(testing::kSvnadmin, {"create", "--", repo_});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const std::string text = testing::ReadText(repo_ + "/db/uuid");
    uuid_ = std::string(base::TrimSpace(text.substr(0, text.find('\n'))));
    state_ = repo_ + "/hooks/" + kArchiveProtectionDirName;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Starts from the archived record, which has epoch 7. A released one moves on to epoch 8 and
  // gets the reason and preceding digest without which validation refuses it.
  ArchiveProtectionRecord Record(const std::string& state) const {
    ArchiveProtectionRecord r = testing::ArchivedProtection(kRepo, uuid_);
    r.state = state;
    if (state == "released") {
      r.epoch = 8;
      r.reason = "retention review";
      r.previous_sha256 = std::string(64, 'c');
    }
    return r;
  }
  // Writes the same record as current policy and as audit file, so the two agree until a test
  // changes one of them. The record is not validated here, which lets a test store an invalid one.
  // A failed assertion leaves this helper but not the calling test.
  void Protect(const ArchiveProtectionRecord& r) const {
    ASSERT_FALSE(atomicJSON(state_ + "/policy.json", r));
    ASSERT_FALSE(atomicJSON(state_ + "/" + archiveAuditName(r.epoch, r.state), r));
  }

  std::string dir_, repo_, uuid_, state_;
};

TEST_F(ArchiveProtectionTest, AuditNamesCarryTwentyDigits) {
  EXPECT_EQ(archiveAuditName(7, "archived"), "00000000000000000007-archived.json");
}

TEST_F(ArchiveProtectionTest, WithoutStateDirectoryWritesAreAllowedAndNothingIsRead) {
  EXPECT_FALSE(CheckArchiveWrite(repo_));
  // This path does not exist at all. The gate stops at the missing state directory and so does not
  // notice.
  EXPECT_FALSE(CheckArchiveWrite(dir_ + "/not-a-repository"));
  EXPECT_EQ(CheckArchiveWrite("relative/repo").text(),
            "archive guard requires an absolute repository");
  base::Result<std::optional<ArchiveProtectionRecord>> none = readArchiveProtection(repo_);
  ASSERT_TRUE(none) << none.error().text();
  // The read succeeded and holds no record, which differs from a failed read.
  EXPECT_FALSE(*none);
}

// Each case prepares a state on a fresh repository and gives the full text of the gate's answer.
// Damage has its own prefix, while a sound record in a state other than released gives the plain
// read-only text.
TEST_F(ArchiveProtectionTest, StatesAndDamage) {
  const std::string cannot = "cannot establish archive protection: ";
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string want;  // "" = writes allowed
  };
  // The expected texts are built once, before the loop. They may contain state_ because Init
  // creates the repository at the same path again.
  const std::vector<Case> cases = {
      {"released", [&] { Protect(Record("released")); }, ""},
      {"archived", [&] { Protect(Record("archived")); }, ErrArchiveReadOnly.text()},
      {"freezing", [&] { Protect(Record("freezing")); }, ErrArchiveReadOnly.text()},
      {"uuid with white space around it",
       [&] {
         // White space around the UUID is ignored, so the release still counts.
         Protect(Record("released"));
         testing::WriteText(repo_ + "/db/uuid", "  " + uuid_ + " \n");
       },
       ""},
      {"uuid changed",
       [&] {
         Protect(Record("released"));
         testing::WriteText(repo_ + "/db/uuid", "7a7a7a7a-1111-4222-8333-444444444444\n");
       },
       cannot + "archive protection repository UUID changed"},
      {"audit missing",
       [&] {
         Protect(Record("archived"));
         std::filesystem::remove(state_ + "/" + archiveAuditName(7, "archived"));
       },
       cannot + "archive protection audit is missing or inconsistent"},
      {"audit differs",
       [&] {
         Protect(Record("archived"));
         ArchiveProtectionRecord other = Record("archived");
         // The offset is the one difference; the instant is the same. Record and audit are
         // compared with the offset included, so this is enough to refuse.
         other.at.offset_seconds = 0;
         ASSERT_FALSE(atomicJSON(state_ + "/" + archiveAuditName(7, "archived"), other));
       },
       cannot + "archive protection audit is missing or inconsistent"},
      {"record of another repository",
       [&] {
         ArchiveProtectionRecord r = Record("archived");
         // Record and audit agree with each other here, so the mismatch with the directory name is
         // what gets reported.
         r.repo_id = "7a7a7a7a-1111-4222-8333-444444444444";
         Protect(r);
       },
       cannot + "archive protection belongs to another repository"},
      {"oversized record",
       [&] {
         Protect(Record("released"));
         // One byte more than the limit of 8192. The size is refused before the content is parsed,
         // so the text need not be JSON.
         testing::WriteText(state_ + "/policy.json", std::string(8193, ' '));
       },
       cannot + "archive protection record is not a bounded regular file"},
      {"record is a symbolic link",
       [&] {
         Protect(Record("released"));
         std::filesystem::remove(state_ + "/policy.json");
         // The link leads to the audit file, which has the right content, so the refusal is due to
         // the link alone. Its relative target resolves inside the state directory.
         std::filesystem::create_symlink(archiveAuditName(8, "released"), state_ + "/policy.json");
       },
       cannot + "archive protection record is not a bounded regular file"},
      {"trailing data",
       [&] {
         Protect(Record("released"));
         testing::WriteText(state_ + "/policy.json",
                            testing::ReadText(state_ + "/policy.json") + "{}");
       },
       cannot + "trailing archive protection data"},
      {"undeclared member",
       [&] {
         Protect(Record("released"));
         testing::WriteText(state_ + "/policy.json", "{\"extra\": 1}");
       },
       cannot + "json: unknown field \"extra\""},
      {"invalid record",
       [&] {
         ArchiveProtectionRecord r = Record("released");
         // A release without a reason. Both files hold it, and validation refuses the record
         // before the audit is looked at.
         r.reason.clear();
         Protect(r);
       },
       cannot + "administrative archive release requires a bounded reason"},
      {"record missing", [&] { std::filesystem::create_directories(state_); },
       cannot + "lstat " + state_ + "/policy.json: No such file or directory"},
      {"state directory is a link",
       [&] {
         // The target is a real directory, so a check that followed links would accept it.
         std::filesystem::create_directories(dir_ + "/elsewhere");
         std::filesystem::create_directory_symlink(dir_ + "/elsewhere", state_);
       },
       cannot + "archive protection state must be a real directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the files of the previous case, then recreates the parent that svnadmin create
    // needs.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    Init();
    c.setup();
    EXPECT_EQ(CheckArchiveWrite(repo_).text(), c.want);
  }
}

TEST_F(ArchiveProtectionTest, ReadOnlyAnswerIsTheSentinelItself) {
  Protect(Record("archived"));
  base::Error err = CheckArchiveWrite(repo_);
  // Callers can recognise the refusal by identity, since the gate returns the sentinel without a
  // wrapper.
  EXPECT_TRUE(err.is(ErrArchiveReadOnly));
  EXPECT_EQ(err.text(), "archive is read-only; use a controlled server-side append");
}

TEST_F(ArchiveProtectionTest, RepositoryMustCarryItsCanonicalID) {
  const std::string other = dir_ + "/5E5E5E5E-1111-4222-8333-444444444444";
  std::filesystem::rename(repo_, other);
  // Without this directory the gate would allow the write before it looked at the name. The
  // letters of the new name are upper case, which is not the canonical form.
  std::filesystem::create_directories(other + "/hooks/" + kArchiveProtectionDirName);
  EXPECT_EQ(CheckArchiveWrite(other).text(),
            "cannot establish archive protection: archive protection repository must have its "
            "canonical ID");
}

TEST(LockGuardDirectoryTest, RepositoryAndHooksMustBeRealDirectories) {
  base::Result<std::string> dir = base::MakeTempDir("lock-guard-dir-");
  ASSERT_TRUE(dir);
  const std::string repo = *dir + "/repo";
  ASSERT_EQ(testing::RunTool(testing::kSvnadmin, {"create", "--", repo}).exit_code, 0);
  base::Result<std::string> hooks = lockGuardDirectory(repo);
  ASSERT_TRUE(hooks) << hooks.error().text();
  EXPECT_EQ(*hooks, repo + "/hooks");

  const std::string link = *dir + "/link";
  std::filesystem::create_directory_symlink(repo, link);
  // validRepo follows the link and accepts it, so lockGuardDirectory has to refuse links by
  // itself.
  EXPECT_TRUE(validRepo(link));
  EXPECT_EQ(lockGuardDirectory(link).error().text(),
            "lock guard repository and hooks must be real directories");
  EXPECT_EQ(lockGuardDirectory("repo").error().text(),
            "lock guards require an absolute SVN repository");
  EXPECT_FALSE(validRepo(*dir));
  // A directory named format does not make a repository, so the entry has to be more than present.
  std::filesystem::remove(repo + "/format");
  std::filesystem::create_directory(repo + "/format");
  EXPECT_FALSE(validRepo(repo));
  std::filesystem::remove_all(*dir);
}

}  // namespace
}  // namespace torvex::repoworker
