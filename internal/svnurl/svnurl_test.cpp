#include "internal/svnurl/svnurl.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/command.hpp"
#include "base/context.hpp"
#include "base/files.hpp"

namespace torvex::svnurl {
namespace {

TEST(FileTest, EncodesPaths) {
  // Relative and empty paths gain a leading slash, and a character outside ASCII is escaped byte
  // by byte: "ż" is C5 BC in UTF-8, hence %C5%BC.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/srv/repos/a", "file:///srv/repos/a"},
      {"srv/repos", "file:///srv/repos"},
      {"", "file:///"},
      {"/a b", "file:///a%20b"},
      {"/100%/x?y#z", "file:///100%25/x%3Fy%23z"},
      {"/ok-._~!$&'()*+,;=:@/", "file:///ok-._~!$&'()*+,;=:@/"},
      {"/\"<>\\^`{|}[]", "file:///%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D"},
      {"/\t\n\x7f", "file:///%09%0A%7F"},
      {"/zażółć", "file:///za%C5%BC%C3%B3%C5%82%C4%87"},
  };
  for (const auto& [path, url] : cases) {
    EXPECT_EQ(File(path), url) << path;
  }
}

// Subversion itself reaches a repository whose path needs escaping.
TEST(FileTest, SvnReachesTheRepository) {
  auto dir = base::MakeTempDir("svnurl-test-");
  ASSERT_TRUE(dir) << dir.error().text();
  // Unescaped, "#" and "?" would end the path part of the URL and "%" would start an escape.
  const std::string repo = *dir + "/a repo #1 ?%ż";
  auto run = [](const std::string& tool, std::vector<std::string> args) {
    base::Command cmd;
    cmd.path = "/usr/bin/" + tool;
    cmd.args = std::move(args);
    // The UTF-8 locale lets the tools convert the non-ASCII letter in the path.
    cmd.env = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8", "HOME=/nonexistent"};
    cmd.stdout_to = base::Output::Capture(1 << 16);
    cmd.stderr_to = base::Output::Capture(1 << 16);
    return cmd.run(base::Background());
  };
  auto created = run("svnadmin", {"create", "--", repo});
  ASSERT_TRUE(created && created->state.success()) << (created ? created->stderr_data : "");
  auto info = run("svn", {"info", "--non-interactive", "--no-auth-cache", "--show-item",
                          "repos-root-url", "--", File(repo)});
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_TRUE(info->state.success()) << info->stderr_data;
  // svn prints the root URL in its own spelling, so equality shows that both escape this path
  // alike.
  EXPECT_EQ(info->stdout_data, File(repo) + "\n");
  // With an error code, a failed cleanup does not throw.
  std::error_code ignored;
  std::filesystem::remove_all(*dir, ignored);
}

}  // namespace
}  // namespace torvex::svnurl
