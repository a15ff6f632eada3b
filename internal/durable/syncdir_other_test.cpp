/*
 * Checks that flushing succeeds on a real directory and reports a missing one.
 */
#include "internal/durable/syncdir_other.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.hpp"

namespace torvex::durable {
namespace {

TEST(SyncDirectory, ExistingAndMissingDirectories) {
  base::Result<std::string> dir = base::MakeTempDir("sync-test-");
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_FALSE(SyncDirectory(*dir));
  // The open fails here, and its error must still be recognisable as ErrNotExist.
  base::Error err = SyncDirectory(*dir + "/missing");
  EXPECT_TRUE(err.is(base::ErrNotExist)) << err.text();
  std::filesystem::remove_all(*dir);
}

}  // namespace
}  // namespace torvex::durable
