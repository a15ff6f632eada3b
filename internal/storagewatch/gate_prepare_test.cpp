/*
 * Tests the held query and the preparation step against a fresh temporary gate root. The cases
 * write policy text, loosen file modes or let a helper hold the lock, then check both the returned
 * error and what was left on disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/files.hpp"
#include "internal/storagewatch/gate.hpp"
#include "internal/storagewatch/installation_stop_testing.hpp"
#include "pkg/repoworker/lock_testing.hpp"

namespace torvex::storagewatch {
namespace {

namespace fs = std::filesystem;

class GatePrepare : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("gate-prepare-");
    ASSERT_TRUE(dir) << dir.error().text();
    root_ = *dir;
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_;
};

TEST_F(GatePrepare, HeldIsTrueUnlessTheGateIsOpen) {
  const Gate gate{root_};
  auto [held, err] = gate.Held();
  EXPECT_FALSE(held);
  EXPECT_FALSE(err) << err.text();
  for (const char* phase : {"draining", "held"}) {
    ASSERT_FALSE(testing::WritePolicyText(root_, testing::PolicyText(phase)));
    auto [h, e] = gate.Held();
    EXPECT_TRUE(h) << phase;
    EXPECT_FALSE(e) << e.text();
  }
  // A lone brace is incomplete JSON, so the answer is held together with an error, unlike the
  // valid phases above.
  ASSERT_FALSE(testing::WritePolicyText(root_, "{", 0600));
  auto [h, e] = gate.Held();
  EXPECT_TRUE(h);
  EXPECT_TRUE(e);
  auto [rh, re] = Gate{"relative"}.Held();
  EXPECT_TRUE(rh);
  EXPECT_EQ(re.text(), "write gate root must be absolute");
}

TEST_F(GatePrepare, MakesBothPrivateDirectoriesUnderTheSharedLock) {
  ASSERT_FALSE(Gate{root_}.Prepare(base::Background()));
  for (const char* d : {"/state-observation", "/capacity-active-writers"}) {
    struct stat st {};
    // Because lstat does not follow links, a symbolic link to a directory would fail the check
    // below.
    ASSERT_EQ(::lstat((root_ + d).c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  ASSERT_FALSE(Gate{root_}.Prepare(base::Background()));  // again: nothing changes

  EXPECT_EQ(Gate{"rel"}.Prepare(base::Background()).text(), "write gate root must be absolute");
  ::chmod((root_ + "/state-observation").c_str(), 0750);
  // Mode 0750 lets the group in, and a repeated call reports that instead of resetting the mode.
  EXPECT_EQ(Gate{root_}.Prepare(base::Background()).text(), "unsafe private policy directory");
}

TEST_F(GatePrepare, WaitsForAnExclusiveHolderUntilTheDeadline) {
  const std::string lock = root_ + "/.capacity-writers.lock";
  std::ofstream(lock) << "";
  ::chmod(lock.c_str(), 0600);
  base::Result<repoworker::testing::LockHolder> holder = repoworker::testing::LockHolder::Start(
      lock, repoworker::testing::LockHolder::Kind::kExclusive);
  ASSERT_TRUE(holder) << holder.error().text();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(200));
  // Prepare asks for a shared lock, which conflicts with the exclusive holder, so it polls until
  // the 200 ms run out.
  EXPECT_TRUE(Gate{root_}.Prepare(ctx).is(base::ErrDeadlineExceeded));
  cancel();
  // The directories are made inside the locked operation, so a wait that times out creates
  // neither.
  EXPECT_FALSE(fs::exists(root_ + "/state-observation"));
  ::chmod(lock.c_str(), 0640);
  holder->release();
  // With the holder gone, the refusal comes from the mode alone: 0640 & 077 is 040, not zero.
  EXPECT_EQ(Gate{root_}.Prepare(base::Background()).text(), "unsafe capacity writer lock");
}

}  // namespace
}  // namespace torvex::storagewatch
