/*
 * Pins the accepted and refused forms of each value rule through tables of good and bad strings,
 * then compares resolved targets with exact paths. The tables stream the string under test into
 * the failure message, so a broken rule shows which input it misjudged. The tests share no state
 * and can run in any order.
 */
#include "internal/serverinstall/manifest/values.hpp"

#include <gtest/gtest.h>

#include <string>

namespace torvex::serverinstall::manifest {
namespace {

TEST(ValuesTest, Identifiers) {
  // The longest accepted identifier: 128 characters pass, and max + "a" with 129 is refused below.
  const std::string max(128, 'a');
  for (const std::string& ok : {std::string("r7"), std::string("2026.01-rc_1"), max,
                                std::string("  stable \t"), std::string("linux-amd64")}) {
    EXPECT_TRUE(ValidIdentifier(ok)) << ok;
  }
  for (const std::string& bad :
       {std::string(""), std::string("   "), max + "a", std::string(".r7"), std::string("-r7"),
        std::string("_r7"), std::string("r 7"), std::string("r/7"), std::string("r\xc3\xa9"),
        std::string("r7\n8")}) {
    EXPECT_FALSE(ValidIdentifier(bad)) << bad;
  }
}

TEST(ValuesTest, Digests) {
  const std::string hex = "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789";
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_TRUE(ValidSHA256(hex));
  EXPECT_TRUE(ValidSHA256(" " + hex + "\n"));
  EXPECT_FALSE(ValidSHA256(hex.substr(1)));
  EXPECT_FALSE(ValidSHA256(hex + "0"));
  // The "g" takes the place of the first digit, so the length stays 64 and only the digit check
  // can refuse it.
  EXPECT_FALSE(ValidSHA256("g" + hex.substr(1)));
}

TEST(ValuesTest, RepositoryPaths) {
  // "{platform}" passes because this rule, unlike the one for targets, does not look at braces.
  for (const char* ok : {"releases/r7/{platform}/manifest.json", "a", " bin/torvex-admin ",
                         "a/..b", "a/.b"}) {
    EXPECT_TRUE(ValidRepositoryPath(ok)) << ok;
  }
  for (const char* bad : {"", " ", "./releases/x.json", "releases//x.json", "/releases/x.json",
                          "../x.json", "releases\\x.json", "releases/x/", ".", "..", "a/../b",
                          "a/.", "a/.."}) {
    EXPECT_FALSE(ValidRepositoryPath(bad)) << bad;
  }
}

TEST(ValuesTest, TargetGrammar) {
  for (const char* ok :
       {"{sbin_dir}/torvex-admin", "{libexec_dir}/torvex/torvex-worker", "{sysconf_dir}/x",
        "{sshd_conf_dir}/torvex.conf", "{ssh_keys_dir}/k", "{login_conf_dir}/torvex",
        "/etc/rc.d/torvex_links", "  /usr/local/sbin/x  ", "/a/..b", "/a//b"}) {
    EXPECT_TRUE(ValidTarget(ok)) << ok;
  }
  // "{sbin_dir}" fails for want of a "/" after it, and "/a/{sbin_dir}/b" because a variable is
  // accepted only at the start.
  for (const char* bad :
       {"{bin_dir}/x", "x/{sbin_dir}/y", "{sbin_dir}x", "{sbin_dir}", "/usr/../etc/x",
        "{sbin_dir}/../x", "/a/..", "relative/x", "/a/{sbin_dir}/b", "/a/b}", "/a\\b",
        "{data_dir}/x", "{SBIN_DIR}/x"}) {
    EXPECT_FALSE(ValidTarget(bad)) << bad;
  }
}

TEST(ValuesTest, ResolveTarget) {
  // Filled in the declaration order of Dirs. The last value ends in "/", so joining it gives
  // "/etc/login.conf.d//torvex", which the cleaning has to bring down to one slash.
  const Dirs dirs{"/usr/local/sbin", "/usr/local/libexec", "/etc/torvex", "/etc/ssh/sshd_config.d",
                  "/etc/ssh", "/etc/login.conf.d/"};
  EXPECT_EQ(ResolveTarget(" {sbin_dir}/torvex-admin ", dirs), "/usr/local/sbin/torvex-admin");
  EXPECT_EQ(ResolveTarget("{login_conf_dir}/torvex", dirs), "/etc/login.conf.d/torvex");
  EXPECT_EQ(ResolveTarget("{libexec_dir}//torvex/./x", dirs), "/usr/local/libexec/torvex/x");
  EXPECT_EQ(ResolveTarget("/etc/rc.d/torvex_links", dirs), "/etc/rc.d/torvex_links");
  // Nothing is refused here; a relative directory gives a relative path.
  Dirs relative;
  relative.SbinDir = "sbin";
  EXPECT_EQ(ResolveTarget("{sbin_dir}/x", relative), "sbin/x");
  // An unknown variable is copied character by character and stays in the result.
  EXPECT_EQ(ResolveTarget("{bin_dir}/x", dirs), "{bin_dir}/x");
}

}  // namespace
}  // namespace torvex::serverinstall::manifest
