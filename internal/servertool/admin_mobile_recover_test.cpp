/*
 * Checks the sandbox profile that mobileRecoveryProfile builds from a server config, the ledger
 * path and the two Subversion binaries. One expected path list is compared as a whole, so order
 * counts as much as content. The same call runs with and without an activation root, because the
 * last two entries move with it.
 */
#include "internal/servertool/admin_mobile_recover.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvex::servertool {
namespace {

TEST(MobileRecoveryProfile, PathsInOrder) {
  serverconfig::Config config;
  config.Root = "/var/onb";
  config.Repositories.Root = "/srv/repos";
  config.Repositories.ResultsRoot = "/var/results";
  config.Activation.ServiceWorkingCopy = "/var/act/wc";
  const std::vector<obsandbox::Path> want_mobile = {
      {"svn", "/usr/bin/svn", "rx"},
      {"svnlook", "/usr/bin/svnlook", "rx"},
      {"ledger", "/var/torvex-mobile/ledger", "rwc"},
      {"repository-root", "/srv/repos", "r"},
      {"service-working-copy", "/var/act/wc", "r"},
      {"loader", "/usr/libexec/ld.so", "rx"},
      {"loader-hints", "/var/run/ld.so.hints", "r"},
      {"system-libraries", "/usr/lib", "r"},
      {"local-libraries", "/usr/local/lib", "r"},
      {"devnull", "/dev/null", "rw"}};
  for (const char* activation_root : {"/var/act", ""}) {
    SCOPED_TRACE(activation_root);
    config.Activation.Root = activation_root;
    // An empty activation root falls back to config.Root: the first round expects
    // /var/act/state-observation, the second /var/onb/state-observation.
    const std::string gate = *activation_root != '\0' ? activation_root : "/var/onb";
    const obsandbox::Profile p = mobileRecoveryProfile(config, "/var/torvex-mobile/ledger",
                                                       "/usr/bin/svn", "/usr/bin/svnlook");
    EXPECT_EQ(p.Name, "mobile-recovery");
    EXPECT_EQ(p.Promises, "stdio rpath wpath cpath fattr flock proc exec");
    std::vector<obsandbox::Path> want = want_mobile;
    want.push_back({"capacity-writer-completion", gate + "/capacity-active-writers", "rwc"});
    want.push_back({"state-observation-completion", gate + "/state-observation", "rwc"});
    EXPECT_EQ(p.Paths, want);
    // Validate returns an error, so false means the profile was accepted.
    EXPECT_FALSE(obsandbox::Validate(p));
  }
}

}  // namespace
}  // namespace torvex::servertool
