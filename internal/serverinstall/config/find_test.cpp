#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/child_testing.hpp"
#include "base/files.hpp"
#include "internal/serverinstall/config/config.hpp"

namespace torvex::serverinstall::config {
namespace {

TEST(FindTest, GivenPathIsReturnedAsGiven) {
  EXPECT_EQ(Find(" conf/x.conf ").value_or(""), " conf/x.conf ");
  EXPECT_EQ(Find("/nonexistent/install.conf").value_or(""), "/nonexistent/install.conf");
}

// What Find answers without a path, in a private mount namespace where
// /etc/torvex is a fresh empty directory (holding install.conf when
// `system_file`) and the working directory holds torvex-install.conf when
// `local_file`.
std::string FindIsolated(bool system_file, bool local_file) {
  base::Result<std::string> dir = base::MakeTempDir("install-conf-find-");
  if (!dir) return "temp: " + dir.error().text();
  if (local_file) std::ofstream(*dir + "/torvex-install.conf") << "";
  base::Result<base::testing::ChildResult> child = base::testing::RunInChild([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) return "unshare failed";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "private failed";
    // A tmpfs over /etc makes an empty /etc/torvex possible without
    // touching the host's /etc.
    if (::mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755") != 0) return "mount failed";
    if (::mkdir("/etc/torvex", 0755) != 0) return "mkdir failed";
    // Any kind of file counts, a directory too.
    if (system_file && ::mkdir("/etc/torvex/install.conf", 0755) != 0) return "mkdir failed";
    if (::chdir(dir->c_str()) != 0) return "chdir failed";
    base::Result<std::string> found = Find("  ");
    return found ? "found " + *found : found.error().text();
  });
  std::filesystem::remove_all(*dir);
  if (!child) return child.error().text();
  return child->output;
}

class FindIsolatedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  }
};

TEST_F(FindIsolatedTest, WorkingDirectoryFileWhenTheSystemOneIsMissing) {
  EXPECT_EQ(FindIsolated(false, true), "found ./torvex-install.conf");
}

TEST_F(FindIsolatedTest, NeitherFileNamesOnlyTheSystemPath) {
  EXPECT_EQ(FindIsolated(false, false), "config not found (tried /etc/torvex/install.conf)");
}

TEST_F(FindIsolatedTest, SystemFileComesFirst) {
  EXPECT_EQ(FindIsolated(true, true), "found /etc/torvex/install.conf");
  EXPECT_EQ(FindIsolated(true, false), "found /etc/torvex/install.conf");
}

}  // namespace
}  // namespace torvex::serverinstall::config
