/*
 * Lets tests run command-line tools and handle key files, reporting trouble as gtest failures
 * instead of error values. A KeyDir makes its temp directory on construction, Generate fills it by
 * running ssh-keygen through RunTool, and destruction removes the whole tree, so paths returned by
 * Generate are useful only while the KeyDir lives.
 */
#include "pkg/sshkey/testing.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/command.hpp"
#include "base/context.hpp"
#include "base/files.hpp"

namespace torvex::sshkey::testing {

Run RunTool(const std::string& tool, const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.path = "/usr/bin/" + tool;
  cmd.args = args;
  cmd.env = {"PATH=/usr/bin:/bin", "LC_ALL=C", "HOME=/nonexistent"};
  cmd.stdout_to = base::Output::Capture(1 << 20);
  cmd.stderr_to = base::Output::Capture(1 << 20);
  base::Result<base::CommandResult> result = cmd.run(base::Background());
  if (!result) {
    ADD_FAILURE() << "run " << tool << ": " << result.error().text();
    // The default Run has exit_code -1, so a caller that expects 0 also fails when the tool could
    // not be run.
    return {};
  }
  return Run{result->state.exit_code, result->stdout_data, result->stderr_data};
}

std::string ReadText(const std::string& path) {
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY);
  if (!fd) {
    ADD_FAILURE() << fd.error().text();
    return {};
  }
  base::Result<std::string> text = base::ReadAll(fd->get(), 1 << 24);
  if (!text) {
    ADD_FAILURE() << text.error().text();
    return {};
  }
  return *text;
}

void WriteText(const std::string& path, const std::string& text, int mode) {
  base::Result<base::Fd> fd =
      base::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, static_cast<mode_t>(mode));
  ASSERT_TRUE(fd) << fd.error().text();
  ASSERT_FALSE(base::WriteAll(fd->get(), text));
  // The mode given at open applies only to a newly created file and is cut by the umask; fchmod
  // sets the exact bits in both cases.
  ASSERT_EQ(fchmod(fd->get(), static_cast<mode_t>(mode)), 0);
}

KeyDir::KeyDir() {
  base::Result<std::string> dir = base::MakeTempDir("sshkey-test-");
  if (!dir) {
    ADD_FAILURE() << dir.error().text();
    return;
  }
  path_ = *dir;
}

KeyDir::~KeyDir() {
  // path_ stays empty when the constructor could not make a directory.
  if (!path_.empty()) {
    // The error_code overload reports filesystem errors here instead of throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
}

std::string KeyDir::Generate(const std::string& name, const std::string& type,
                             const std::string& comment, const std::string& passphrase) {
  const std::string file = path_ + "/" + name;
  // -N is passed even for an empty passphrase, so that ssh-keygen does not prompt for one.
  std::vector<std::string> args = {"-q", "-t", type, "-N", passphrase, "-C", comment, "-f", file};
  Run run = RunTool("ssh-keygen", args);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return file;
}

}  // namespace torvex::sshkey::testing
