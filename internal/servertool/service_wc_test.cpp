/*
 * Exercises withServiceWorkingCopy on a repository and working copy created afresh for each test,
 * checking what the operation sees, what is left behind and which error comes back. The temporary
 * directory doubles as the activation root, so the lock file appears there too. Tests that expect
 * a refusal swap in a recording svn, which shows that neither the operation nor any svn command
 * ran.
 */
#include "internal/servertool/service_wc.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "base/files.hpp"
#include "base/users.hpp"
#include "pkg/activation/config.hpp"
#include "pkg/repoworker/lock_testing.hpp"
#include "pkg/repoworker/svn_testing.hpp"

namespace torvex::servertool {
namespace {

using repoworker::testing::kSvn;
using repoworker::testing::LockHolder;
using repoworker::testing::ReadText;
using repoworker::testing::RecordingSvn;
using repoworker::testing::RecordingSvnRan;
using repoworker::testing::ServiceRepository;
using repoworker::testing::WriteText;

class ServiceWorkingCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("service-wc-test-");
    ASSERT_TRUE(dir) << dir.error().text();
    dir_ = *dir;
    repo_ = std::make_unique<ServiceRepository>(dir_);
    // Create returns an empty string on success, so a failed comparison prints its message. The
    // working copy path goes into config_ only after that.
    ASSERT_EQ(repo_->Create(), "");
    config_ = ServiceWorkingCopyConfig{dir_, kSvn, repo_->wc()};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string wc(const std::string& rel) const { return repo_->wc() + "/" + rel; }

  std::string dir_;
  // Held by pointer because it can be built only once SetUp knows the directory.
  std::unique_ptr<ServiceRepository> repo_;
  ServiceWorkingCopyConfig config_;
};

TEST_F(ServiceWorkingCopyTest, OperationStartsFromACleanHeadAndKeepsItsSuccess) {
  // Three differences await reconciliation: a commit the working copy has not seen, an edit to a
  // versioned file and an unversioned file.
  ASSERT_EQ(repo_->CommitElsewhere("admin/clients/c1.json", "{\"c\": 1}\n"), "");
  WriteText(wc("admin/realms/realm.json"), "{\"realm\": \"stale edit\"}\n");
  WriteText(wc("leftover.json"), "{}\n");

  std::string seen_realm;
  // Both flags start at the value that fails the checks below, so an operation that never ran
  // cannot pass.
  bool saw_other_commit = false;
  bool saw_leftover = true;
  base::Error err = withServiceWorkingCopy(
      base::Background(),
      [&] {
        seen_realm = ReadText(wc("admin/realms/realm.json"));
        saw_other_commit = std::filesystem::exists(wc("admin/clients/c1.json"));
        saw_leftover = std::filesystem::exists(wc("leftover.json"));
        WriteText(wc("admin/realms/realm.json"), "{\"realm\": \"kept\"}\n");
        return base::Error();
      },
      config_);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(seen_realm, "{\"realm\": 1}\n");
  EXPECT_TRUE(saw_other_commit);
  EXPECT_FALSE(saw_leftover);
  // No second reconciliation after a success.
  EXPECT_EQ(ReadText(wc("admin/realms/realm.json")), "{\"realm\": \"kept\"}\n");
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/.service-wc.lock"));
}

TEST_F(ServiceWorkingCopyTest, TakesTheActivationSettings) {
  // This type selects the template overload, which copies the three fields into a
  // ServiceWorkingCopyConfig and calls the plain function.
  activation::Config settings;
  settings.Root = dir_;
  settings.SVNBinary = kSvn;
  settings.ServiceWorkingCopy = repo_->wc();
  bool ran = false;
  base::Error err = withServiceWorkingCopy(
      base::Background(),
      [&] {
        ran = true;
        return base::Error();
      },
      settings);
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(ran);
}

TEST_F(ServiceWorkingCopyTest, FailedOperationIsCleanedUpEvenAfterTheCallersContextEnded) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  const base::Error failure = base::Error::New("publish failed");
  // The operation captures cancel through an initializer because C++17 lambdas cannot capture a
  // structured binding directly.
  base::Error err = withServiceWorkingCopy(
      ctx,
      [&, &cancel = cancel] {
        WriteText(wc("admin/realms/realm.json"), "{\"realm\": \"half made\"}\n");
        WriteText(wc("admin/grants/new.json"), "{}\n");
        // Cancelling before the failure is returned means the clean-up starts with the caller's
        // context already ended, so it passes only if it runs under a limit of its own.
        cancel();
        return failure;
      },
      config_);
  // Equality with the original error shows that a successful clean-up adds nothing to it.
  EXPECT_TRUE(err == failure) << err.text();
  EXPECT_EQ(ReadText(wc("admin/realms/realm.json")), "{\"realm\": 1}\n");
  // The directory itself must be gone, not just the new file in it.
  EXPECT_FALSE(std::filesystem::exists(wc("admin/grants")));
  EXPECT_EQ(repo_->Status(), "");
}

TEST_F(ServiceWorkingCopyTest, BothFailuresReachTheCaller) {
  base::Result<base::UserInfo> nobody = base::LookupUser("nobody");
  ASSERT_TRUE(nobody) << nobody.error().text();
  // Ownership by nobody counts as foreign only when the test runs as a different user.
  if (::geteuid() == nobody->uid) GTEST_SKIP() << "needs to run as another user than nobody";
  const base::Error failure = base::Error::New("publish failed");
  base::Error err = withServiceWorkingCopy(
      base::Background(),
      [&] {
        // The clean-up after the failure is then refused.
        EXPECT_EQ(::chown(repo_->wc().c_str(), nobody->uid, nobody->gid), 0);
        return failure;
      },
      config_);
  EXPECT_TRUE(err.is(failure));
  // The operation's error comes first and the clean-up's second, so a caller can still find the
  // original cause with is().
  ASSERT_EQ(err.causes().size(), 2u) << err.text();
  EXPECT_TRUE(err.causes()[0] == failure);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the wording after the uid open.
  EXPECT_EQ(err.text().rfind("publish failed\nservice working copy " + repo_->wc() +
                                 " is owned by uid " + std::to_string(nobody->uid),
                             0),
            0u)
      << err.text();
}

TEST_F(ServiceWorkingCopyTest, ForeignWorkingCopyStopsBeforeTheOperation) {
  base::Result<base::UserInfo> nobody = base::LookupUser("nobody");
  ASSERT_TRUE(nobody) << nobody.error().text();
  if (::geteuid() == nobody->uid) GTEST_SKIP() << "needs to run as another user than nobody";
  // Here the owner changes before the call, unlike in the previous test, so the refusal must come
  // ahead of the operation.
  ASSERT_EQ(::chown(repo_->wc().c_str(), nobody->uid, nobody->gid), 0);
  config_.SVNBinary = RecordingSvn(dir_);
  bool ran = false;
  base::Error err = withServiceWorkingCopy(
      base::Background(),
      [&] {
        ran = true;
        return base::Error();
      },
      config_);
  EXPECT_NE(err.text().find("is owned by uid " + std::to_string(nobody->uid)), std::string::npos)
      << err.text();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(RecordingSvnRan(dir_));
}

TEST_F(ServiceWorkingCopyTest, ContextEndingWhileAnotherProcessHoldsTheLock) {
  // The holder takes the same lock path that config_.Root leads to and stays in scope until the
  // test ends, so the 150 ms limit expires while the call is still waiting.
  base::Result<LockHolder> holder = LockHolder::Start(dir_ + "/.service-wc.lock");
  ASSERT_TRUE(holder) << holder.error().text();
  config_.SVNBinary = RecordingSvn(dir_);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(150));
  bool ran = false;
  base::Error err = withServiceWorkingCopy(
      ctx,
      [&] {
        ran = true;
        return base::Error();
      },
      config_);
  cancel();
  // The deadline must stay recognisable in the returned error, so that callers can tell a
  // timed-out wait from other failures.
  EXPECT_TRUE(err.is(base::ErrDeadlineExceeded)) << err.text();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(RecordingSvnRan(dir_));
}

}  // namespace
}  // namespace torvex::servertool
