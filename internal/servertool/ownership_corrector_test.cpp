#include "internal/servertool/ownership_corrector.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "base/files.hpp"
#include "internal/servertool/profile.hpp"

namespace torvex::servertool {
namespace {

TEST(OwnershipCorrectorConfigTest, OnlyARootOwnedUnwritableChainIsTrusted) {
  base::Result<std::string> dir = base::MakeTempDir("corrector-config-");
  ASSERT_TRUE(dir);
  const std::string tmp = std::filesystem::path(*dir).parent_path().string();
  struct stat st {};
  ASSERT_EQ(::stat(tmp.c_str(), &st), 0);
  struct Case {
    std::string path;
    std::string error;  // empty: trusted
  };
  std::vector<Case> cases = {
      {"etc/torvex/server.json", "server toolchain config path must be absolute"},
      {"/", "/ is not a regular file"},
      {"/etc", "/etc is not a regular file"},
      {"/nonexistent-torvex/server.json", "open /nonexistent-torvex: No such file or directory"},
  };
  if (std::filesystem::is_regular_file("/etc/hostname")) {
    cases.push_back({"/etc/hostname/x", "open /etc/hostname: Not a directory"});
    if (::geteuid() == 0) cases.push_back({"/etc/hostname", ""});
  }
  if ((st.st_mode & 022) != 0) {
    cases.push_back({*dir + "/server.json",
                     tmp + " must be owned by root and not writable by group or others"});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(checkRootOwnedConfig(c.path).text(), c.error) << c.path;
  }
  std::filesystem::remove_all(*dir);
}

TEST(OwnershipCorrectorProgramTest, ArgumentsSandboxAndConfiguration) {
  std::ostringstream out, err;
  EXPECT_EQ(runServiceWCOwnershipCorrector("/etc/torvex/server.json", {"x"}, out, err), 64);
  EXPECT_EQ(err.str(), "torvex-service-wc-corrector: no arguments are accepted\n");

  auto saved = sandboxBegin;
  sandboxBegin = [](std::string_view promises) {
    EXPECT_EQ(promises, "stdio rpath wpath cpath fattr chown flock");
    return base::Error::New("refused");
  };
  err.str("");
  EXPECT_EQ(runServiceWCOwnershipCorrector("/etc/torvex/server.json", {}, out, err), 70);
  EXPECT_EQ(err.str(), "torvex-service-wc-corrector sandbox: refused\n");
  sandboxBegin = saved;

  err.str("");
  EXPECT_EQ(runServiceWCOwnershipCorrector("relative/server.json", {}, out, err), 78);
  EXPECT_EQ(err.str(),
            "torvex-service-wc-corrector config: server toolchain config path must be absolute\n");
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace torvex::servertool
