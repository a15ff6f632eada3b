// Taking over an installation laid down without the installer.
#include <fmt/format.h>

#include "base/time.hpp"
#include "internal/serverinstall/state/store.hpp"
#include "internal/serverinstall/updater/runner.hpp"

namespace torvex::serverinstall::updater {

// Adoption changes nothing but the state record. It goes through only when every planned file is
// UNCHANGED, no configuration issue is FAIL and no migration is pending.
base::Error Runner::adopt(const base::Context& ctx, const Options& options) const {
  base::Result<ReleaseRun> run = beginReleaseAction(ctx, options, true);
  if (!run) return run.error();
  const manifest::Manifest& m = run->m;
  const std::vector<ConfigMigration>& migrations = run->migrations;
  base::Result<std::vector<unveilSpec>> list = baseUnveils();
  if (!list) return list.error();
  (void)manifestUnveils(m, false, {});
  // Planned against an empty state, so no earlier install record plays a part in the comparison.
  base::Result<Plan> plan = BuildPlan(m, state::State{});
  if (!plan) return plan.error();
  plan->ConfigMigrations.insert(plan->ConfigMigrations.end(), migrations.begin(), migrations.end());
  PrintPlan(*plan);

  // Differences are gathered before refusing, so one error names them together, such as "/etc/a is
  // UPDATE; /etc/b is ADD".
  std::vector<std::string> diffs;
  for (const FilePlan& f : plan->Files) {
    if (f.Action != "UNCHANGED") diffs.push_back(fmt::format("{} is {}", f.Target, f.Action));
  }
  for (const ConfigIssue& issue : plan->ConfigIssues) {
    if (issue.Severity == "FAIL") diffs.push_back(fmt::format("{}: {}", issue.Path, issue.Message));
  }
  for (const ConfigMigration& mig : migrations) {
    diffs.push_back(
        fmt::format("{} requires config migration {} -> {}", mig.Path, mig.FromSchema, mig.ToSchema));
  }
  if (!diffs.empty()) {
    return base::Errorf(
        "cannot adopt release {}: local installation does not exactly match signed baseline: {}",
        m.release_id, fmt::join(diffs, "; "));
  }
  // Built afresh rather than from run->st, so the adopted record starts with no history entry, and
  // its sequence and epoch are the manifest's own.
  state::State adopted;
  adopted.installed_release = m.release_id;
  adopted.installed_at = base::FormatRFC3339(base::Clock{}.now().truncate_to_seconds());
  adopted.highest_sequence = m.sequence;
  adopted.security_epoch = m.security_epoch;
  // The system record must exist before the next line reaches through it to set the flag.
  adopted.system = state::SystemState{};
  adopted.system->adopted = true;
  if (base::Error err = state::Save(Config->StateDir, adopted)) return err;
  *Out << "[UP] adopted release=" << m.release_id << " files=" << plan->Files.size()
       << " (no payload changed)\n";
  // The state is already saved here, so an error from closing the lock does not mean the adoption
  // was undone.
  return run->lock.Close();
}

}  // namespace torvex::serverinstall::updater
