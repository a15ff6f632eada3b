/*
 * Runs ParseSize and Config::Validate over tables of inputs and expected error texts. Sizes are
 * compared with the exact error, settings only with its beginning, since a system error ends in
 * text that the test does not fix. The Validate cases start from one valid Config and change a
 * single setting, so each failure points at one check. A last case outside the table shows that
 * cleaned paths are stored back.
 */
#include "internal/svnrotate/config.hpp"

#include <gtest/gtest.h>

#include "internal/svnrotate/svn_testing.hpp"

namespace torvex::svnrotate {
namespace {

TEST(ParseSize, SuffixesCaseBlanksAndLimits) {
  struct Case {
    std::string text;
    std::int64_t bytes;  // 0: an error
    std::string error;
  };
  // The limits come in pairs: 8388607T is the largest whole number of T that fits and 8388608T
  // overflows, while 9223372036854775808 is one more than the type holds and so fails in the
  // parsing, as a bad size.
  const std::vector<Case> cases = {
      {"25GiB", 26843545600, ""},
      {"25 gib", 26843545600, ""},
      {"25G", 26843545600, ""},
      {" 1 TiB ", 1099511627776, ""},
      {"1024", 1024, ""},
      {"+3k", 3072, ""},
      {"7mib", 7340032, ""},
      {"8388607T", 8388607LL * 1099511627776LL, ""},
      {"9223372036854775807", 9223372036854775807LL, ""},
      {"0", 0, "size must be positive, got \"0\""},
      {"-5K", 0, "size must be positive, got \"-5K\""},
      {"8388608T", 0, "size \"8388608T\" overflows"},
      {"25GB", 0, "bad size \"25GB\""},
      {"10XB", 0, "bad size \"10XB\""},
      {"1.5G", 0, "bad size \"1.5G\""},
      {"GiB", 0, "bad size \"GiB\""},
      {"+-5", 0, "bad size \"+-5\""},
      {"9223372036854775808", 0, "bad size \"9223372036854775808\""},
      {"", 0, "bad size \"\""},
  };
  for (const Case& c : cases) {
    base::Result<std::int64_t> got = ParseSize(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().text();
      EXPECT_EQ(*got, c.bytes) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

TEST(ConfigValidate, ChecksInOrderAndCleansPaths) {
  testing::Scratch dir;
  ASSERT_EQ(testing::MakeRepo(dir / "repo", 0), "");
  struct Case {
    Config cfg;
    std::string error;  // prefix; empty: valid
  };
  // Starts from settings that pass and lets `change` spoil one of them.
  auto with = [&](auto change) {
    Config c;
    c.RepoPath = dir / "repo";
    c.ArchiveDir = dir / "archive";
    change(c);
    return c;
  };
  // The last expected text is itself built with the directory operator, which puts the scratch
  // path in front of "elsewhere does not look like...". It stops after "stat " because the path
  // and the system's reason follow.
  const std::vector<Case> cases = {
      {with([](Config&) {}), ""},
      {with([](Config& c) { c.RepoPath = "repo"; }), "repo path must be absolute, got \"repo\""},
      {with([](Config& c) { c.ArchiveDir = ""; }), "archive dir must be absolute, got \"\""},
      {with([&](Config& c) { c.ArchiveDir = dir / "repo/."; }),
       "repo and archive must be different directories"},
      {with([](Config& c) { c.SizeThreshold = 0; }), "size threshold must be > 0, got 0"},
      {with([](Config& c) { c.MaxAge = base::Duration(0); }), "max age must be > 0, got 0s"},
      {with([](Config& c) { c.DumpDepth = -1; }), "dump depth must be >= 0, got -1"},
      {with([&](Config& c) { c.RepoPath = dir / "elsewhere"; }),
       dir / "elsewhere does not look like an SVN repository: stat "},
  };
  // Taken by copy because Validate writes the cleaned paths into the Config, and the table is
  // const.
  for (Case c : cases) {
    base::Error err = c.cfg.Validate();
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.text();
    } else {
      EXPECT_EQ(err.text().rfind(c.error, 0), 0u) << err.text();
    }
  }
  // Doubled slashes, "x/..", "/./" and trailing slashes must all go. Nothing in this test creates
  // "x", so the result must not depend on its existence.
  Config messy = with([&](Config& c) {
    c.RepoPath = dir.path() + "//x/../repo/";
    c.ArchiveDir = dir.path() + "/./archive/";
  });
  ASSERT_FALSE(messy.Validate());
  EXPECT_EQ(messy.RepoPath, dir / "repo");
  EXPECT_EQ(messy.ArchiveDir, dir / "archive");
}

}  // namespace
}  // namespace torvex::svnrotate
