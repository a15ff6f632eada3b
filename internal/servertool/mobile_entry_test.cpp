#include "internal/servertool/mobile_entry.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/files.hpp"
#include "internal/mobileworker/errors.hpp"
#include "internal/storagewatch/installation_stop_testing.hpp"
#include "pkg/repoworker/archive_admission.hpp"
#include "pkg/repoworker/archive_admission_testing.hpp"

namespace torvex::servertool {
namespace {

namespace fs = std::filesystem;

class MobileWriteAdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("mobile-admission-test-");
    ASSERT_TRUE(dir);
    root_ = *dir;
  }
  void TearDown() override { fs::remove_all(root_); }

  base::Error admit() {
    runs_ = 0;
    return mobileWriteAdmission(root_)(base::Background(), [this] {
      ++runs_;
      return base::Error();
    });
  }
  std::string root_;
  int runs_ = 0;
};

TEST_F(MobileWriteAdmissionTest, OpenGateRunsTheOperation) {
  EXPECT_FALSE(admit());
  EXPECT_EQ(runs_, 1);
}

TEST_F(MobileWriteAdmissionTest, HeldWritesReadAsStorageFull) {
  ASSERT_FALSE(storagewatch::testing::WritePolicyText(root_, storagewatch::testing::PolicyText("held")));
  base::Error err = admit();
  EXPECT_EQ(err, mobileworker::ErrStorageFull) << err.text();
  EXPECT_EQ(runs_, 0);
}

TEST_F(MobileWriteAdmissionTest, HeldFenceIsRefusedUnchanged) {
  ASSERT_FALSE(repoworker::testing::WriteArchiveAdmission(
      root_, repoworker::testing::ValidArchiveAdmission("held")));
  base::Error err = admit();
  EXPECT_TRUE(err.is(repoworker::ErrArchiveReadOnly)) << err.text();
  EXPECT_FALSE(err.is(mobileworker::ErrStorageFull));
  EXPECT_EQ(runs_, 0);
}

}  // namespace
}  // namespace torvex::servertool
