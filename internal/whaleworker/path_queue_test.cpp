/*
 * Runs the path queue against real files in a temporary directory, checking the order of waiters,
 * the separation of paths and repositories, withdrawal, and the refusal of bad records. Returned
 * errors convert to true, so EXPECT_FALSE around Release or Withdraw means that the call
 * succeeded.
 */
#include "internal/whaleworker/path_queue.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/files.hpp"

namespace torvex::whaleworker {
namespace {

namespace fs = std::filesystem;
namespace v1 = vadir::v1;

constexpr const char* kRepo = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* kRepo2 = "aaaaaaaa-bbbb-4ccc-8ddd-ffffffffffff";

// The fixed text is 35 characters long, so one hex digit completes a UUID and tells the
// generations apart.
v1::Identity id(char gen, const char* path = "a/b", const char* repo = kRepo) {
  std::string g = "11111111-2222-4333-8444-55555555555";
  g.push_back(gen);
  return {repo, path, g, 10, std::string(64, 'a')};
}

class PathQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("queue-");
    // This directory does not exist yet; the first Claim has to create it.
    queue_.Root = dir_ + "/queues";
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::int64_t claim(const v1::Identity& i) {
    base::Result<std::int64_t> p = queue_.Claim(i);
    EXPECT_TRUE(p) << p.error().text();
    // -1 can't be mistaken for a position, which starts at 0.
    return p ? *p : -1;
  }
  std::string dir_;
  PathQueue queue_;
};

TEST_F(PathQueueTest, HolderAndWaitersInOrder) {
  const v1::Identity a = id('a'), b = id('b'), c = id('c'), unrelated = id('d');
  EXPECT_EQ(claim(a), 0);
  EXPECT_EQ(claim(b), 1);
  EXPECT_EQ(claim(c), 2);
  // Claiming again must report the same place and not append a second entry.
  EXPECT_EQ(claim(b), 1);
  EXPECT_EQ(claim(a), 0);
  EXPECT_FALSE(queue_.Release(a));
  EXPECT_EQ(claim(b), 0);
  EXPECT_EQ(claim(c), 1);
  EXPECT_EQ(queue_.Release(c).text(), "only the Vadir path holder can release it");
  // A generation outside the queue releases without error and must not disturb the line, as the
  // next claim shows.
  EXPECT_FALSE(queue_.Release(unrelated));
  EXPECT_EQ(claim(c), 1);
  EXPECT_FALSE(queue_.Release(b));
  EXPECT_EQ(claim(c), 0);
  EXPECT_FALSE(queue_.Release(c));
  EXPECT_FALSE(fs::exists(queue_.RecordPath(c)));
  EXPECT_FALSE(queue_.Release(c));  // nothing left to release
}

TEST_F(PathQueueTest, PathsAndRepositoriesAreIndependent) {
  EXPECT_EQ(claim(id('a', "a/b")), 0);
  EXPECT_EQ(claim(id('b', "a/c")), 0);
  EXPECT_EQ(claim(id('c', "a/b", kRepo2)), 0);
  // Only this claim shares both repository and path with an earlier one, so only it has to wait.
  EXPECT_EQ(claim(id('d', "a/b")), 1);
}

TEST_F(PathQueueTest, WithdrawTakesAWaiterOrTheHolderOut) {
  const v1::Identity a = id('a'), b = id('b'), c = id('c');
  claim(a);
  claim(b);
  claim(c);
  EXPECT_FALSE(queue_.Withdraw(b));
  EXPECT_EQ(claim(c), 1);
  // Withdrawing the holder promotes c, the sole waiter left after b went.
  EXPECT_FALSE(queue_.Withdraw(a));
  EXPECT_EQ(claim(c), 0);
  base::Result<std::optional<QueueRecord>> peek = queue_.Peek(c);
  ASSERT_TRUE(peek && *peek);
  EXPECT_EQ((*peek)->Holder, c.generation_id);
  EXPECT_FALSE((*peek)->HolderSince.empty());
}

TEST_F(PathQueueTest, ARecordOfAnotherPathIsInvalid) {
  const v1::Identity a = id('a', "a/b");
  claim(a);
  const v1::Identity other = id('b', "x/y");
  // The copy sits under the right file name for x/y but still names a/b inside.
  fs::copy_file(queue_.RecordPath(a), queue_.RecordPath(other));
  base::Result<std::int64_t> got = queue_.Claim(other);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "invalid Vadir path queue");
  PathQueue relative{"queues", {}};
  EXPECT_EQ(relative.Claim(a).error().text(), "Vadir queue root must be absolute");
}

}  // namespace
}  // namespace torvex::whaleworker
