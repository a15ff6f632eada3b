/*
 * Checks both outcomes of SyncDir against the real file system: no error for a fresh temporary
 * directory, and ErrNotExist for a path that was never created.
 */
#include "internal/fsdurable/syncdir_other.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.hpp"

namespace torvex::fsdurable {
namespace {

TEST(SyncDir, ExistingAndMissingDirectories) {
  base::Result<std::string> dir = base::MakeTempDir("syncdir-test-");
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_FALSE(SyncDir(*dir));
  base::Error err = SyncDir(*dir + "/missing");
  EXPECT_TRUE(err.is(base::ErrNotExist)) << err.text();
  std::filesystem::remove_all(*dir);
}

}  // namespace
}  // namespace torvex::fsdurable
