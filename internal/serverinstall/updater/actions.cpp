// The installer's action entry points, each under the archive install
// admission as its action needs, and the check action.
#include "internal/serverinstall/state/store.hpp"
#include "internal/serverinstall/updater/runner.hpp"

namespace torvex::serverinstall::updater {
namespace {

// For actions that need the admission to be granted but do their work after that call has
// returned.
base::Error Nothing() { return {}; }

}  // namespace

base::Error Runner::Check(const base::Context& ctx, const Options& options) const {
  // A refusal ends the action before the run lock is tried. The work is not passed as the
  // callback, because beginReleaseAction asks for the admission again around recovery.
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
  // Here the whole purge is the callback, unlike the release actions above. There is no caller
  // context to pass on, so the background one is used.
  return withArchiveInstallAdmission(base::Background(), [&] { return purge(options); });
}

base::Error Runner::Rollback() const {
  return withArchiveInstallAdmission(base::Background(), [&] { return rollback(); });
}

// Shared start of a release action. The order matters: the lock comes first, recovery runs before
// the state is loaded so that the load sees its results, and the freshness check needs both state
// and manifest. An error at any step returns without a run.
base::Result<ReleaseRun> Runner::beginReleaseAction(const base::Context& ctx, const Options& options,
                                                    bool adopting) const {
  ReleaseRun run;
  base::Result<runLock> lock = acquireRunLock();
  if (!lock) return base::Fail(lock.error());
  // Moved into the result, so the lock lives as long as the caller keeps the run.
  run.lock = std::move(*lock);
  if (base::Error err = withArchiveInstallAdmission(
          base::Background(), [this] { return recoverInterruptedUnderArchiveLease(); })) {
    return base::Fail(err);
  }
  base::Result<state::State> st = state::Load(Config->StateDir);
  if (!st) return base::Fail(st.error());
  run.st = std::move(*st);
  // Tested before the manifest is resolved, so a refused adoption fetches no release.
  if (adopting && !run.st.CanAdopt()) {
    return base::Fail(base::Error::New("cannot adopt: installer state already exists"));
  }
  base::Result<manifest::Manifest> m = ResolveManifest(ctx, options.ReleaseID);
  if (!m) return base::Fail(m.error());
  run.m = std::move(*m);
  if (base::Error err = checkFreshness(run.m, run.st, options)) return base::Fail(err);
  base::Result<std::vector<ConfigMigration>> migrations = planConfigMigrations(run.m);
  if (!migrations) return base::Fail(migrations.error());
  run.migrations = std::move(*migrations);
  return run;
}

// Not a pure read: beginReleaseAction recovers an interrupted run first. The local run then holds
// the lock until the plan is printed, and the first failing step returns its error with no plan
// shown.
base::Error Runner::check(const base::Context& ctx, const Options& options) const {
  base::Result<ReleaseRun> run = beginReleaseAction(ctx, options, false);
  if (!run) return run.error();
  if (base::Error err = checkStorageCapacity(run->migrations)) return err;
  base::Result<std::optional<cronjob::Plan>> cron = capacityCron(ctx, run->m, run->st.IsFirstInstall());
  if (!cron) return cron.error();
  // No value means there is no cron state to report, which is not an error.
  if (cron->has_value()) {
    *Out << "[SYS] capacity cron repair_needed=" << ((*cron)->Changed ? "true" : "false")
         << " (apply repairs only its marked entry)\n";
  }
  base::Result<std::vector<unveilSpec>> list = baseUnveils();
  if (!list) return list.error();
  (void)manifestUnveils(run->m, false, run->migrations);
  base::Result<Plan> plan = BuildPlan(run->m, run->st);
  if (!plan) return plan.error();
  // BuildPlan sees only manifest and state, so the migrations planned earlier are appended here to
  // appear in the printed plan.
  plan->ConfigMigrations.insert(plan->ConfigMigrations.end(), run->migrations.begin(),
                                run->migrations.end());
  PrintPlan(*plan);
  return {};
}

}  // namespace torvex::serverinstall::updater
