// The installer's action entry points, each under the archive install
// admission as its action needs, and the check action.
#include "internal/serverinstall/state/store.hpp"
#include "internal/serverinstall/updater/runner.hpp"

namespace torvex::serverinstall::updater {
namespace {

base::Error Nothing() { return {}; }

}  // namespace

base::Error Runner::Check(const base::Context& ctx, const Options& options) const {
  if (base::Error err = withArchiveInstallAdmission(ctx, Nothing)) return err;
  return check(ctx, options);
}

base::Error Runner::Adopt(const base::Context& ctx, const Options& options) const {
  if (base::Error err = withArchiveInstallAdmission(ctx, Nothing)) return err;
  return adopt(ctx, options);
}

base::Error Runner::Apply(const base::Context& ctx, const Options& options) const {
  if (base::Error err = withArchiveInstallAdmission(ctx, Nothing)) return err;
  return apply(ctx, options);
}

base::Error Runner::Purge(const PurgeOptions& options) const {
  return withArchiveInstallAdmission(base::Background(), [&] { return purge(options); });
}

base::Error Runner::Rollback() const {
  return withArchiveInstallAdmission(base::Background(), [&] { return rollback(); });
}

base::Error Runner::check(const base::Context& ctx, const Options& options) const {
  base::Result<runLock> lock = acquireRunLock();
  if (!lock) return lock.error();
  if (base::Error err = withArchiveInstallAdmission(
          base::Background(), [this] { return recoverInterruptedUnderArchiveLease(); })) {
    return err;
  }
  base::Result<state::State> st = state::Load(Config->StateDir);
  if (!st) return st.error();
  base::Result<manifest::Manifest> m = ResolveManifest(ctx, options.ReleaseID);
  if (!m) return m.error();
  if (base::Error err = checkFreshness(*m, *st, options)) return err;
  base::Result<std::vector<ConfigMigration>> migrations = planConfigMigrations(*m);
  if (!migrations) return migrations.error();
  if (base::Error err = checkStorageCapacity(*migrations)) return err;
  base::Result<std::optional<cronjob::Plan>> cron = capacityCron(ctx, *m, st->IsFirstInstall());
  if (!cron) return cron.error();
  if (cron->has_value()) {
    *Out << "[SYS] capacity cron repair_needed=" << ((*cron)->Changed ? "true" : "false")
         << " (apply repairs only its marked entry)\n";
  }
  base::Result<std::vector<unveilSpec>> list = baseUnveils();
  if (!list) return list.error();
  (void)manifestUnveils(*m, false, *migrations);
  base::Result<Plan> plan = BuildPlan(*m, *st);
  if (!plan) return plan.error();
  plan->ConfigMigrations.insert(plan->ConfigMigrations.end(), migrations->begin(), migrations->end());
  PrintPlan(*plan);
  return {};
}

}  // namespace torvex::serverinstall::updater
