/*
 * Checks the path functions against tables of inputs and expected texts; no file needs to exist,
 * as the functions only handle text.
 */
#include "base/path.hpp"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include <string>

namespace torvex::base {
namespace {

TEST(CleanPathTest, Lexical) {
  // Each pair is input and cleaned form. Surplus ".." vanishes under a root (/a/../../b gives /b)
  // but stays in a relative path (a/../../b gives ../b).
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
  // DirPath gives "." for a bare name and the join cleans it away, so a sibling of a bare name
  // stays bare.
  EXPECT_EQ(JoinPath(DirPath("svnadmin"), "svnlook"), "svnlook");
}

TEST(CleanPathTest, BaseAndExtension) {
  // Input, base, extension. /srv/dir/ shows that BasePath drops the trailing slash, while ExtPath
  // stops at it and finds nothing.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"/srv/a/x-y.svndump", "x-y.svndump", ".svndump"},
      {"x.tar.json", "x.tar.json", ".json"},
      {"/srv/dir/", "dir", ""},
      {"", ".", ""},
      {"///", "/", ""},
      {".json", ".json", ".json"},
      {"a.b/c", "c", ""},
  };
  for (const auto& [in, base, ext] : cases) {
    EXPECT_EQ(BasePath(in), base) << in;
    EXPECT_EQ(ExtPath(in), ext) << in;
  }
}

}  // namespace
}  // namespace torvex::base
