// The apply sequence: plan, stage, verify, the journalled installation,
// host tasks, ownership, cron and the state record.
#include "base/strings.hpp"
#include "internal/serverinstall/state/store.hpp"
#include "internal/serverinstall/updater/resident_services.hpp"
#include "internal/serverinstall/updater/runner.hpp"

namespace torvex::serverinstall::updater {

// Every check that can refuse comes as early as it can, and the journal is removed last. A first
// install saves the state twice, once after the system tasks and once with the release; an update
// saves it once.
base::Error Runner::apply(const base::Context& ctx, const Options& options) const {
  base::Result<ReleaseRun> run = beginReleaseAction(ctx, options, false);
  if (!run) return run.error();
  state::State* st = &run->st;
  const manifest::Manifest* m = &run->m;
  const std::vector<ConfigMigration>* migrations = &run->migrations;
  base::Result<std::string> repos = repositoriesRoot();
  if (!repos) return repos.error();
  // Taken once, before st is changed: st->system is filled further down, and later branches still
  // need the answer from the start.
  const bool first = st->IsFirstInstall();
  base::Result<std::optional<cronjob::Plan>> cron = capacityCron(ctx, *m, first);
  if (!cron) return cron.error();
  // A refusal here leaves nothing to take back, as neither accounts nor a stage tree have been
  // made.
  if (base::Error err = checkStorageCapacity(*migrations)) return err;

  // Until its system record is kept, a first install takes off again what
  // it made on the host on every way out.
  struct FirstInstallUndo {
    const Runner& r;
    FirstInstallMade made;
    // Stays false for dry runs and updates, where the destructor then does nothing.
    bool armed = false;
    ~FirstInstallUndo() {
      if (armed) r.undoFirstInstall(made);
    }
  } undo{*this, {}};

  StagedPayload staged;
  // Declared after undo and so destroyed before it: on a failed first install the stage tree goes
  // first, then the host changes.
  struct StageCleanup {
    const Runner& r;
    std::string root;
    ~StageCleanup() {
      if (!root.empty()) r.removeStageRoot(root);
    }
  } cleanup{*this, {}};
  if (!options.DryRun) {
    if (first) {
      // The paths must be recorded before anything is made, or the undo could not tell what was
      // there already. The guard is armed before the accounts are made, and their outcome is
      // stored before its error is tested, so a partial result still reaches the undo.
      base::Result<std::vector<HostPathBefore>> before = snapshotFirstInstallPaths(*m, *migrations);
      if (!before) return before.error();
      undo.made.paths = std::move(*before);
      undo.armed = true;
      undo.made.users = ensureSystemAccounts();
      if (undo.made.users.error) return base::Wrapf(undo.made.users.error, "users: {}");
    }
    base::Result<StagedPayload> payload = stageFiles(ctx, *m);
    if (!payload) return payload.error();
    staged = std::move(*payload);
    cleanup.root = staged.root;
    // Migrated configurations go after the manifest's files. The archive check below takes its
    // share by position and relies on this order.
    for (const ConfigMigration& mig : *migrations) {
      base::Result<StagedFile> file = stageMigration(staged.root, mig);
      if (!file) return file.error();
      staged.files.push_back(std::move(*file));
    }
  }
  // True for a first install, a manifest touching sshd or a changed cron plan, and never for a dry
  // run. An update with neither sshd files nor a cron change is not a system run.
  const bool system_run = !options.DryRun && (first || manifestTouchesSSHD(*m) ||
                                              (cron->has_value() && (*cron)->Changed));
  if (!system_run) {
    base::Result<std::vector<unveilSpec>> list = baseUnveils();
    if (!list) return list.error();
    std::vector<unveilSpec> more = manifestUnveils(*m, !options.DryRun, *migrations);
    list->insert(list->end(), more.begin(), more.end());
    if (!repos->empty()) list->push_back({"repositories", *repos, options.DryRun ? "r" : "rwc"});
  } else if (Config->Talkative) {
    *Out << "[SECURITY] system run: unveil skipped\n";
  }
  base::Result<Plan> plan = BuildPlan(*m, *st);
  if (!plan) return plan.error();
  plan->ConfigMigrations.insert(plan->ConfigMigrations.end(), migrations->begin(), migrations->end());
  PrintPlan(*plan);
  // A dry run ends here, before the drift confirmation and the installation; the true asks for the
  // ownership pass in its dry form.
  if (options.DryRun) return correctRepositoryOwnership(*repos, true);

  if (base::Error err = confirmConfigDrift(*plan, options)) return err;
  if (base::Error err = prepareStorageDirectories(*migrations)) return err;
  // Only the manifest's files are checked against the archive. With 5 manifest files and 2
  // migrations, staged.files holds 7 and payload the first 5.
  const std::vector<StagedFile> payload(staged.files.begin(),
                                        staged.files.begin() + static_cast<std::ptrdiff_t>(m->files.size()));
  if (base::Error err = verifyArchiveStaged(ctx, *m, payload, staged.root)) return err;
  InstallOutcome installed = installStaged(staged.files, *st, m->release_id, m->orphans);
  if (installed.error) return installed.error;

  if (first) {
    // Handed undo.made, the record the guard works from if this or the save below fails.
    base::Result<state::SystemState> sys = runSystemTasks(*m, &undo.made);
    if (!sys) return sys.error();
    // Kept at once: a crash before the release is recorded must not lose
    // which accounts and sshd backup the purge is to undo.
    st->system = std::move(*sys);
    if (base::Error err = state::Save(Config->StateDir, *st)) return err;
    // Disarmed only after the save has succeeded. A later failure leaves the accounts and files in
    // place, with the system record on disk to account for them.
    undo.armed = false;
    checkpoint("system-tasks-done");
  } else if (system_run) {
    // One reload covers all changed fragments, hence the break. Fragments with another action,
    // such as UNCHANGED, cause none.
    for (const FilePlan& f : plan->Files) {
      if (f.Target.starts_with(Config->SSHDConfDir) && (f.Action == "ADD" || f.Action == "UPDATE")) {
        if (base::Error err = Platform->ReloadSSHD()) {
          return base::Wrapf(err, "reload sshd after fragment update: {}");
        }
        break;
      }
    }
  }
  if (base::Error err = correctRepositoryOwnership(*repos, false)) {
    return base::Wrapf(err, "repository ownership: {}");
  }
  if (cron->has_value() && (*cron)->Changed) {
    if (base::Error err = (*cron)->Apply(ctx)) return base::Wrapf(err, "capacity cron: {}");
    *Out << "[SYS] capacity cron installed/repaired; configure capacity-alerts.json (realm_id, "
            "admin_email) to enable alerts\n";
  }

  st->installed_release = m->release_id;
  st->installed_at = installed.entry.installed_at;
  // Neither mark can go down: with 9 recorded and a manifest at 7, 9 stays.
  st->highest_sequence = std::max(st->highest_sequence, m->sequence);
  st->security_epoch = std::max(st->security_epoch, m->security_epoch);
  st->history.push_back(installed.entry);
  pruneBackupHistory(*st);
  if (base::Error err = state::Save(Config->StateDir, *st)) return err;
  checkpoint("state-saved");
  // The journal goes only once the state is on disk. A crash between the two leaves a recorded
  // release with its journal still there, not an installed release with neither.
  if (base::Error err = state::RemoveTransaction(Config->StateDir)) {
    return base::Wrapf(err, "remove committed transaction journal: {}");
  }
  *Out << "[UP] installed release=" << m->release_id << " files=" << staged.files.size() << "\n";
  reportResidentServices(Out, Config->Platform.starts_with("openbsd") ? "openbsd" : "linux",
                         plan->Files, plan->ConfigMigrations);
  return {};
}

}  // namespace torvex::serverinstall::updater
