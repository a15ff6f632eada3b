/*
 * Exercises the receive barrier on a real lock file in a temporary root. Take runs a counting
 * function under the barrier, so each test can tell a call that ran from one that was refused or
 * timed out.
 */
#include "public-shares/intake/receive_barrier.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/files.hpp"
#include "pkg/repoworker/lock_testing.hpp"
#include "public-shares/intake/errors.hpp"

namespace torvex::publicshares::intake {
namespace {

namespace fs = std::filesystem;

class ReceiveBarrierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("intake-barrier-");
    ASSERT_TRUE(dir);
    root_ = *dir;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string lock() const { return root_ + "/" + kReceiveBarrierFile; }

  base::Error Take(bool exclusive) {
    // Bounds the wait, so a lock that stays held ends in an error after 150 ms instead of hanging
    // the test.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(150));
    base::Error err = WithReceiveBarrier(ctx, root_, exclusive, [this] {
      ++runs_;
      return base::Error();
    });
    cancel();
    return err;
  }

  std::string root_;
  int runs_ = 0;
};

// The umask of 077 would turn a mode of 0660 into 0600, so finding 0660 shows that the mode is set
// after creation.
TEST_F(ReceiveBarrierTest, CreatesTheBarrierAndRunsUnderIt) {
  ::umask(077);
  ASSERT_FALSE(Take(true));
  EXPECT_EQ(runs_, 1);
  struct stat st {};
  ASSERT_EQ(::lstat(lock().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  ::umask(022);
  // Receivers share it; the cutover waits for them until its limit.
  base::Result<repoworker::testing::LockHolder> receiver =
      repoworker::testing::LockHolder::Start(lock(), repoworker::testing::LockHolder::Kind::kShared);
  ASSERT_TRUE(receiver) << receiver.error().text();
  // A false result is an empty error: the shared lock goes together with the holder's, while the
  // exclusive one below runs out of time and leaves runs_ at 2.
  ASSERT_FALSE(Take(false));
  EXPECT_EQ(runs_, 2);
  EXPECT_EQ(Take(true).text(), "context deadline exceeded");
  EXPECT_EQ(runs_, 2);
}

TEST_F(ReceiveBarrierTest, RefusesWhatItCannotTrust) {
  EXPECT_EQ(WithReceiveBarrier(base::Background(), "intake", true, [] { return base::Error(); }),
            ErrIncomplete);
  EXPECT_EQ(WithReceiveBarrier(base::Background(), root_, true, nullptr), ErrIncomplete);
  std::ofstream(lock()) << "";
  ASSERT_EQ(::chmod(lock().c_str(), 0640), 0);
  EXPECT_EQ(Take(true), ErrBudgetState);
  fs::remove(lock());
  // The link points to nothing. Opening it must fail without creating the target.
  fs::create_symlink(root_ + "/elsewhere", lock());
  EXPECT_TRUE(Take(true));
  EXPECT_FALSE(fs::exists(root_ + "/elsewhere"));
  // None of the refused calls reached its function.
  EXPECT_EQ(runs_, 0);
}

}  // namespace
}  // namespace torvex::publicshares::intake
