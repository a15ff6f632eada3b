/*
 * Decides whether a release brings the capacity monitor and, if so, asks for its crontab plan. The
 * sign is one example file among the manifest's resolved targets. Planning goes through a
 * replaceable function object, which by default forwards to cronjob::Prepare.
 */
#include "internal/serverinstall/updater/capacity_cron.hpp"

#include "internal/serverinstall/manifest/values.hpp"
#include "internal/serverinstall/updater/runner.hpp"

namespace torvex::serverinstall::updater {

PrepareCapacityCronFunc prepareCapacityCron =
    [](const base::Context& ctx, const std::string& admin, const std::string& config, bool first) {
      return cronjob::Prepare(ctx, admin, config, first);
    };

bool Runner::hasCapacityMonitor(const manifest::Manifest& m) const {
  // Whole resolved paths are compared: with SysconfDir "/opt/etc" the target must be exactly
  // "/opt/etc/capacity-alerts.example.json".
  const std::string marker = Config->SysconfDir + "/capacity-alerts.example.json";
  for (const manifest::File& f : m.files) {
    if (manifest::ResolveTarget(f.target, installDirs()) == marker) return true;
  }
  return false;
}

base::Result<std::optional<cronjob::Plan>> Runner::capacityCron(const base::Context& ctx,
                                                                const manifest::Manifest& m,
                                                                bool first) const {
  // No monitor is a success that holds no plan, so callers must test the optional as well as the
  // error.
  if (!hasCapacityMonitor(m)) return std::optional<cronjob::Plan>();
  return prepareCapacityCron(ctx, Config->SbinDir + "/torvex-admin",
                             Config->SysconfDir + "/server.json", first);
}

}  // namespace torvex::serverinstall::updater
