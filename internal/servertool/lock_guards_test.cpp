/*
 * Runs the worker program inside the test process under hook names and compares the exit status,
 * output and error text. The hook path is passed as argv[0] and serves to name the role; no hook
 * is started through Subversion. The fixture creates a new repository for each test and deletes it
 * afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/files.hpp"
#include "internal/servertool/worker_modes.hpp"
#include "pkg/repoworker/svn_testing.hpp"

namespace torvex::servertool {
namespace {

namespace testing = repoworker::testing;

// A second copy of the guard's text with the line feed it writes, so a change of wording there
// fails these tests.
constexpr std::string_view kForced =
    "Torvex: forced lock replacement/release is forbidden; use the authorized reservation flow.\n";

struct Outcome {
  int status;
  std::string out;
  std::string err;
  // Lets a test compare status, output and error text in one step, so unexpected output fails it
  // too.
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome RunHook(std::vector<std::string> argv) {
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  int status = RunWorkerProgram(WorkerProgram{std::move(argv), &in, &out, &err});
  return {status, out.str(), err.str()};
}

class HookRoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("hook-role-");
    repo_ = dir_ + "/repo";
    // A fatal failure in SetUp skips the test body, so no test goes on without its repository.
    ASSERT_EQ(testing::RunTool(testing::kSvnadmin, {"create", repo_}).exit_code, 0);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string hook(const std::string& name) const { return repo_ + "/hooks/" + name; }

  std::string dir_;
  std::string repo_;
};

TEST_F(HookRoleTest, LockGuardAllowsPlainLocksAndRefusesForcedOnes) {
  const std::string forced(kForced);
  struct Case {
    std::vector<std::string> argv;
    Outcome want;
  };
  // The odd rows probe the argument rules. Four or six arguments miss the count of five, and "00"
  // and " 0" are not exactly "0", so they are refused as forced. The unlock in a repository that
  // does not exist passes because an unlock does not open it. A version word followed by "x" is
  // two arguments and no longer a version request.
  const std::vector<Case> cases = {
      {{hook("pre-lock"), repo_, "/a.txt", "client", "", "0"}, {0, "", ""}},
      {{hook("pre-lock"), repo_, "/a.txt", "client", "a comment", "1"}, {1, "", forced}},
      {{hook("pre-unlock"), repo_, "/a.txt", "client", "token", "1"}, {1, "", forced}},
      {{hook("pre-unlock"), "/no/such/repo", "/a.txt", "client", "token", "0"}, {0, "", ""}},
      {{hook("pre-lock"), repo_, "/a.txt", "client", ""}, {1, "", forced}},
      {{hook("pre-lock"), repo_, "/a.txt", "client", "", "0", "x"}, {1, "", forced}},
      {{hook("pre-lock"), repo_, "/a.txt", "client", "", "00"}, {1, "", forced}},
      {{hook("pre-lock"), repo_, "/a.txt", "client", "", " 0"}, {1, "", forced}},
      {{hook("pre-unlock"), "--archive-guard-version"}, {0, "torvex.archive-protection/v1\n", ""}},
      {{hook("pre-lock"), "--lock-guard-version"}, {0, "torvex.lock-force-guard/v2\n", ""}},
      {{hook("pre-lock"), "--lock-guard-version", "x"}, {1, "", forced}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunHook(c.argv), c.want) << c.argv[0] << " " << c.argv.back();
  }
}

TEST_F(HookRoleTest, LockInAnArchiveThatIsNotReleasedIsRefused) {
  // Protection state that cannot be established refuses as a read-only
  // archive does: the lock is not taken.
  std::filesystem::create_directories(hook(".torvex-archive-protection"));
  Outcome o = RunHook({hook("pre-lock"), repo_, "/a.txt", "client", "", "0"});
  // The empty comment names no acquisition, so this refusal comes from the archive check and not
  // from a passport admission, which would give 75.
  EXPECT_EQ(o.status, 69);
  EXPECT_TRUE(o.err.starts_with("archive lock admission: ")) << o.err;
  // Releasing a lock is never blocked by the archive.
  EXPECT_EQ(RunHook({hook("pre-unlock"), repo_, "/a.txt", "client", "t", "0"}).status, 0);
}

TEST_F(HookRoleTest, OnlyAcquisitionPassportsNeedAnAdmission) {
  const std::string passport =
      "torvex.edit-passport/v1 {\"passport_id\":\"0f0e0d0c-0b0a-4908-8706-050403020100\","
      "\"instance_uid\":\"1f0e0d0c-0b0a-4908-8706-050403020100\","
      "\"issued_at\":\"2026-01-01T00:00:00Z\",\"expires_at\":\"2026-01-01T01:00:00Z\","
      "\"hard_expires_at\":\"2026-01-01T02:00:00Z\"}";
  std::string acquisition = passport;
  // The insertion goes right after the opening brace, so the two comments differ only in the
  // acquisition_id, the field that decides whether an admission is needed.
  acquisition.insert(std::string("torvex.edit-passport/v1 {").size(),
                     "\"acquisition_id\":\"a0000001-1111-4222-8333-555555555555\",");
  // Without that field the passport is treated like any other comment on a plain lock, and its
  // expiry times play no part in the result.
  EXPECT_EQ(RunHook({hook("pre-lock"), repo_, "/a.txt", "client", passport, "0"}),
            (Outcome{0, "", ""}));
  // The repository directory here is not named by a repository id, so no
  // acquisition can be armed for it.
  Outcome refused = RunHook({hook("pre-lock"), repo_, "/a.txt", "client", acquisition, "0"});
  EXPECT_EQ(refused.status, 75);
  EXPECT_TRUE(refused.err.starts_with("lock acquisition admission: ")) << refused.err;
  // With the force flag at "1" the same comment is no longer a plain lock, so the admission is
  // skipped and the forced refusal answers with 1 instead of 75.
  EXPECT_EQ(RunHook({hook("pre-lock"), repo_, "/a.txt", "client", acquisition, "1"}),
            (Outcome{1, "", std::string(kForced)}));
}

TEST_F(HookRoleTest, RevisionPropertyChangesAreRefusedAndCommitsJudgedByQuota) {
  // The arguments describe an ordinary edit of a log message, "M" for modify, and even that is
  // refused.
  Outcome o = RunHook({hook("pre-revprop-change"), repo_, "1", "u", "svn:log", "M"});
  EXPECT_EQ(o, (Outcome{1, "",
                        "Torvex: revision property changes require a separate administrative "
                        "procedure.\n"}));
  // The test sets up no quota and creates no transaction "1-1", and the commit still passes. With
  // the transaction name left out, the hook refuses and names the arguments it expects.
  EXPECT_EQ(RunHook({hook("pre-commit"), repo_, "1-1"}), (Outcome{0, "", ""}));
  EXPECT_EQ(RunHook({hook("pre-commit"), repo_}),
            (Outcome{1, "", "Torvex: pre-commit expects REPOS TXN\n"}));
}

}  // namespace
}  // namespace torvex::servertool
