/*
 * Checks the configuration path rules against the real file system and the program's early exits.
 * Some path cases depend on the machine and are added only where they apply. The program test
 * replaces the global sandboxBegin for one call and must put it back for the next.
 */
#include "internal/servertool/ownership_corrector.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "base/files.hpp"
#include "base/files_testing.hpp"
#include "internal/servertool/profile.hpp"

namespace torvex::servertool {
namespace {

TEST(OwnershipCorrectorConfigTest, OnlyARootOwnedUnwritableChainIsTrusted) {
  const base::testing::TempDir dir("corrector-config-");
  // The check walks down from /: the first directory others may write to
  // on the way to the fixture is the one it names.
  std::string unsafe;
  std::filesystem::path walked = "/";
  // Walks the parents of the temporary directory, not the directory itself. If all of them pass,
  // `unsafe` stays empty and the case that needs it is left out.
  for (const std::filesystem::path& part : std::filesystem::path(dir.path()).parent_path()) {
    walked /= part;
    struct stat st {};
    ASSERT_EQ(::stat(walked.c_str(), &st), 0) << walked;
    if (unsafe.empty() && (st.st_uid != 0 || (st.st_mode & 022) != 0)) unsafe = walked.string();
  }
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
    // A regular file in the middle of a path fails at the open, because every component but the
    // last is opened with O_DIRECTORY.
    cases.push_back({"/etc/hostname/x", "open /etc/hostname: Not a directory"});
    if (::geteuid() == 0) cases.push_back({"/etc/hostname", ""});
  }
  if (!unsafe.empty()) {
    // The file is never created: the walk stops at the unsafe directory before it gets that far.
    cases.push_back({dir / "server.json",
                     unsafe + " must be owned by root and not writable by group or others"});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(checkRootOwnedConfig(c.path).text(), c.error) << c.path;
  }
}

TEST(OwnershipCorrectorProgramTest, ArgumentsSandboxAndConfiguration) {
  std::ostringstream out, err;
  // The argument is refused before sandboxBegin is called, so this call needs no stub and leaves
  // the test process unrestricted.
  EXPECT_EQ(runServiceWCOwnershipCorrector("/etc/torvex/server.json", {"x"}, out, err), 64);
  EXPECT_EQ(err.str(), "torvex-service-wc-corrector: no arguments are accepted\n");

  auto saved = sandboxBegin;
  // Returning an error ends the program at this stage, so the absolute path passed below is never
  // opened.
  sandboxBegin = [](std::string_view promises) {
    EXPECT_EQ(promises, "stdio rpath wpath cpath fattr chown flock");
    return base::Error::New("refused");
  };
  err.str("");
  EXPECT_EQ(runServiceWCOwnershipCorrector("/etc/torvex/server.json", {}, out, err), 70);
  EXPECT_EQ(err.str(), "torvex-service-wc-corrector sandbox: refused\n");
  sandboxBegin = saved;

  err.str("");
  // A relative path is refused before any file is opened, so the result does not depend on what
  // the machine has installed.
  EXPECT_EQ(runServiceWCOwnershipCorrector("relative/server.json", {}, out, err), 78);
  EXPECT_EQ(err.str(),
            "torvex-service-wc-corrector config: server toolchain config path must be absolute\n");
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace torvex::servertool
