/*
 * Checks that a crontab plan is asked for only when the manifest carries the monitor's marker
 * file, and that the paths handed over come from the configured directories. A recording function
 * stands in for the planner, so the test touches no crontab.
 */
#include "internal/serverinstall/updater/capacity_cron.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/serverinstall/updater/runner.hpp"

namespace torvex::serverinstall::updater {
namespace {

TEST(CapacityCronTest, PlannedOnlyWithTheMonitorWithInstallDirectories) {
  auto config = std::make_shared<config::Config>();
  config->SbinDir = "/opt/sbin";
  config->SysconfDir = "/opt/etc";
  std::ostringstream out;
  std::istringstream in;
  Runner r = NewRunner(config, nullptr, nullptr, out, in);
  std::vector<std::string> calls;
  const PrepareCapacityCronFunc saved = prepareCapacityCron;
  prepareCapacityCron = [&](const base::Context&, const std::string& admin,
                            const std::string& conf, bool first) {
    calls.push_back(admin + " " + conf + (first ? " first" : " later"));
    return base::Result<std::optional<cronjob::Plan>>(cronjob::Plan{"/usr/bin/crontab"});
  };
  manifest::Manifest m;
  // A near miss: the name lacks ".example", so it must not count as the marker.
  m.files = {{"a", "{sysconf_dir}/capacity-alerts.json"}};
  base::Result<std::optional<cronjob::Plan>> plan = r.capacityCron(base::Background(), m, true);
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->has_value());
  // The extra "/./" shows that targets are compared after resolving, since the marker itself is
  // compared as exact text.
  m.files.push_back({"b", "{sysconf_dir}/./capacity-alerts.example.json"});
  EXPECT_TRUE(r.hasCapacityMonitor(m));
  plan = r.capacityCron(base::Background(), m, true);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->has_value());
  // A single entry proves that the first capacityCron call returned without reaching the planner.
  EXPECT_EQ(calls, std::vector<std::string>{"/opt/sbin/torvex-admin /opt/etc/server.json first"});
  prepareCapacityCron = saved;
}

}  // namespace
}  // namespace torvex::serverinstall::updater
