#include "base/path.hpp"

#include <gtest/gtest.h>

#include <string>

namespace torvex::base {
namespace {

TEST(CleanPathTest, Lexical) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {"/", "/"},
      {"/srv/vadir/", "/srv/vadir"},
      {"//srv///vadir", "/srv/vadir"},
      {"/srv/./vadir/.", "/srv/vadir"},
      {"/srv/spool/../..", "/"},
      {"/..", "/"},
      {"/a/../../b", "/b"},
      {"a/../../b", "../b"},
      {"../../a", "../../a"},
      {"./", "."},
      {"a/b/..", "a"},
      {"//", "/"},
      {"/a//b/", "/a/b"},
      {"/a/b/../..", "/"},
      {"a/../..", ".."},
      {"./a", "a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(CleanPathTest, JoinAndDir) {
  EXPECT_EQ(JoinPath("/var/results", "vadir"), "/var/results/vadir");
  EXPECT_EQ(JoinPath("/var/results/", "vadir"), "/var/results/vadir");
  EXPECT_EQ(JoinPath("", "vadir"), "vadir");
  EXPECT_EQ(DirPath("/usr/local/bin/svnadmin"), "/usr/local/bin");
  EXPECT_EQ(DirPath("/svnadmin"), "/");
  EXPECT_EQ(DirPath("svnadmin"), ".");
  EXPECT_EQ(JoinPath(DirPath("svnadmin"), "svnlook"), "svnlook");
}

}  // namespace
}  // namespace torvex::base
