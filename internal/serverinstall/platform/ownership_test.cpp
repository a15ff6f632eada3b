/*
 * Checks the system ownership class against the host's real account databases and a temporary
 * directory. Name lookup needs only the accounts nobody and root and the group root, while the
 * link test changes owners and skips itself without root.
 */
#include "internal/serverinstall/platform/ownership.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/files.hpp"
#include "base/users.hpp"

namespace torvex::serverinstall::platform {
namespace {

class OwnershipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Result<std::string> dir = base::MakeTempDir("ownership-test-");
    ASSERT_TRUE(dir) << dir.error().text();
    dir_ = *dir;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
  SystemOwnership system_;
};

TEST_F(OwnershipTest, ResolvesNamesToIds) {
  base::Result<base::UserInfo> nobody = base::LookupUser("nobody");
  ASSERT_TRUE(nobody);
  base::Result<base::GroupInfo> root_group = base::LookupGroup("root");
  ASSERT_TRUE(root_group);
  base::Result<Ownership> o = system_.Resolve("nobody", "root");
  ASSERT_TRUE(o) << o.error().text();
  // The expected ids come from the same databases, so no number is assumed for nobody.
  EXPECT_EQ(*o, (Ownership{nobody->uid, root_group->gid}));

  base::Result<Ownership> missing = system_.Resolve("no-such-account", "root");
  ASSERT_FALSE(missing);
  // The cause must survive the added prefix, so that callers can test for it instead of parsing
  // text.
  EXPECT_TRUE(missing.error().is(base::ErrUnknownUser));
  EXPECT_EQ(missing.error().text().rfind("lookup owner \"no-such-account\": ", 0), 0u)
      << missing.error().text();
  // root exists as a user, so the lookup gets past the owner and fails on the group.
  missing = system_.Resolve("root", "no-such-group");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(base::ErrUnknownGroup));
  EXPECT_EQ(missing.error().text().rfind("lookup group \"no-such-group\": ", 0), 0u)
      << missing.error().text();
}

// Both operations act on a link itself, never on what it points to.
TEST_F(OwnershipTest, StatAndApplyDoNotFollowLinks) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
  const std::string file = dir_ + "/file";
  const std::string link = dir_ + "/link";
  std::ofstream(file) << "x";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);

  // The two ids differ so that swapping user and group would be noticed; they need not belong to
  // existing accounts.
  ASSERT_FALSE(system_.Apply(link, Ownership{54321, 54322}));
  base::Result<Ownership> on_link = system_.Stat(link);
  ASSERT_TRUE(on_link) << on_link.error().text();
  EXPECT_EQ(*on_link, (Ownership{54321, 54322}));
  base::Result<Ownership> on_file = system_.Stat(file);
  ASSERT_TRUE(on_file);
  // The target still has the ids it was created with, which proves that only the link was changed.
  EXPECT_EQ(*on_file, (Ownership{0, 0}));

  const std::string absent = dir_ + "/absent";
  // With no such path, both calls name the system call and the path in their error.
  base::Error err = system_.Apply(absent, Ownership{1, 1});
  EXPECT_TRUE(err.is(base::ErrNotExist));
  EXPECT_EQ(err.text(), "lchown " + absent + ": No such file or directory");
  EXPECT_EQ(system_.Stat(absent).error().text(), "lstat " + absent + ": No such file or directory");
}

}  // namespace
}  // namespace torvex::serverinstall::platform
