/*
 * Builds the maintenance profile for a check and for a pass from a hand-filled config and compares
 * promises, labels and selected paths, without running either form.
 */
#include "internal/servertool/passport_maintenance.hpp"

#include <gtest/gtest.h>

#include <set>

namespace torvex::servertool {
namespace {

TEST(PassportMaintenanceProfile, BothFormsAreValidProfiles) {
  serverconfig::Config config;
  config.Root = "/var/lib/torvex/onboarding";
  config.Activation.Root = "/var/lib/torvex/act";
  config.Repositories.Root = "/srv/torvex/repos";
  config.Repositories.ResultsRoot = "/var/lib/torvex/results";
  config.Repositories.SVNAdminBinary = "/usr/bin/svnadmin";
  const std::string status = "/var/lib/torvex/results/passport-maintenance";

  obsandbox::Profile check = passportMaintenanceProfile(status, true, "/w", config);
  // An error is true when it holds a failure, so EXPECT_FALSE means that the profile was accepted.
  EXPECT_FALSE(obsandbox::Validate(check));
  EXPECT_EQ(check.Promises, "stdio rpath");
  ASSERT_EQ(check.Paths.size(), 1u);
  EXPECT_EQ(check.Paths[0], (obsandbox::Path{"maintenance-status", status, "r"}));

  obsandbox::Profile pass = passportMaintenanceProfile(status, false, "/w", config);
  EXPECT_FALSE(obsandbox::Validate(pass));
  EXPECT_EQ(pass.Name, "torvex-worker/passport-reap");
  std::set<std::string> labels;
  for (const obsandbox::Path& p : pass.Paths) labels.insert(p.Label);
  // The set drops repeated labels, so 16 counts distinct ones.
  EXPECT_EQ(labels.size(), 16u);
  // The indexes 1, 5 and 8 follow the order of the list in passportMaintenanceProfile; inserting
  // an entry before them shifts these expectations.
  EXPECT_EQ(pass.Paths[1].Name, "/var/lib/torvex/act/capacity-active-writers");
  EXPECT_EQ(pass.Paths[5], (obsandbox::Path{"repositories-parent", "/srv/torvex", "r"}));
  EXPECT_EQ(pass.Paths[8], (obsandbox::Path{"guard-worker", "/w", "rx"}));

  // Without an absolute activation root the gate lives under the root.
  config.Activation.Root.clear();
  EXPECT_EQ(passportMaintenanceProfile(status, false, "/w", config).Paths[1].Name,
            "/var/lib/torvex/onboarding/capacity-active-writers");
}

}  // namespace
}  // namespace torvex::servertool
