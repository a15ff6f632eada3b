// The one Runner of an installer run: its settings and the collaborators
// through which every action touches the release repository, the host and
// the operator.
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "internal/serverinstall/config/config.hpp"
#include "internal/serverinstall/cronjob/cronjob.hpp"
#include "internal/serverinstall/manifest/manifest.hpp"
#include "internal/serverinstall/manifest/values.hpp"
#include "internal/serverinstall/platform/backend.hpp"
#include "internal/serverinstall/platform/ownership.hpp"
#include "internal/serverinstall/state/records.hpp"
#include "internal/serverinstall/svnfetch/fetcher.hpp"
#include "internal/serverinstall/updater/first_install.hpp"
#include "internal/serverinstall/updater/records.hpp"
#include "internal/serverinstall/updater/run_lock.hpp"
#include "internal/serverinstall/updater/unveil.hpp"

namespace torvex::serverinstall::updater {

struct Runner {
  // Settings of this run, release key included.
  std::shared_ptr<config::Config> Config;
  std::shared_ptr<svnfetch::Fetcher> Fetcher;
  std::shared_ptr<platform::Backend> Platform;
  // Unset means the host's own.
  std::shared_ptr<const platform::OwnershipManager> Ownership;
  // Progress lines, the plan and prompts; answers to prompts.
  std::ostream* Out = nullptr;
  std::istream* In = nullptr;

  // The ownership manager in use: Ownership, or the host's when unset.
  [[nodiscard]] const platform::OwnershipManager& ownership() const;

  // The verified manifest of the release `release_id`, or of the channel's
  // current release when it is blank (then the channel document is fetched
  // and verified too, and must agree with the manifest on sequence and
  // security epoch). Every document's detached signature is checked against
  // the configured key and reported with "SIGNATURE OK <path>".
  [[nodiscard]] base::Result<manifest::Manifest> ResolveManifest(const base::Context& ctx,
                                                                 std::string_view release_id) const;

  // The rollback protection; a rollback refusal passes, reported, when the
  // operator allowed it.
  [[nodiscard]] base::Error checkFreshness(const manifest::Manifest& m, const state::State& st,
                                           const Options& options) const;

  // What an install of `m` would do to each target, the contract findings
  // and the orphans. Reads the targets and their owners; changes nothing.
  [[nodiscard]] base::Result<Plan> BuildPlan(const manifest::Manifest& m,
                                             const state::State& st) const;

  void PrintPlan(const Plan& plan) const;

  // Under the "block" drift policy, the first failing contract finding
  // stops the install unless the operator answers yes (or Yes is set).
  [[nodiscard]] base::Error confirmConfigDrift(const Plan& plan, const Options& options) const;

  // Writes the prompt (when not empty) and reads one line from In: true for
  // "y" or "yes" in any case, surrounding blanks ignored.
  [[nodiscard]] bool confirmInteractive(std::string_view prompt) const;

  // The rewrite of server.json in the configuration directory that `m`
  // needs, or none: no server program in the release, no server.json, or
  // already the right schema.
  [[nodiscard]] base::Result<std::optional<ConfigMigration>> planServerConfigMigration(
      const manifest::Manifest& m) const;
  // The first installation's host changes: accounts and group, state
  // directories, secrets, the sshd include rule, login class, reload.
  // `made`, when given: what this install made before (accounts made
  // before staging), to which each step adds what it makes, also when a
  // later one fails.
  [[nodiscard]] base::Result<state::SystemState> runSystemTasks(const manifest::Manifest& m,
                                                                FirstInstallMade* made = nullptr) const;
  // The first installation's host paths as they are now, and the missing
  // directories on the way to them and to the files of `m`.
  [[nodiscard]] base::Result<std::vector<HostPathBefore>> snapshotFirstInstallPaths(
      const manifest::Manifest& m, const std::vector<ConfigMigration>& migrations) const;
  // Takes off what a failed first installation made, newest first: the
  // include rule, the installed files (through the journal), the paths
  // that were not there before, deepest first (those that were get their
  // mode and owner back; a directory holding what the run did not make is
  // kept), the accounts, groups and their home. What cannot be undone is
  // reported with a WARN line; nothing fails.
  void undoFirstInstall(const FirstInstallMade& made) const;
  // install.public_downloads_dir, or its default.
  [[nodiscard]] std::string publicDownloadsRoot() const;
  // The accounts of the first installation, made before staging so that
  // files owned by them can be staged; what was made is kept for the
  // system record.
  [[nodiscard]] platform::CreatedUsers ensureSystemAccounts() const;
  // repositories.root of server.json, cleaned; empty when not configured.
  [[nodiscard]] base::Result<std::string> repositoriesRoot() const;
  // Every entry under `root` whose uid is not the root's is given the
  // root's uid and gid (reported only in a dry run).
  [[nodiscard]] base::Error correctRepositoryOwnership(const std::string& root, bool dry_run) const;
  // The server configuration schema migration, with the public download
  // roots moved off temporary storage merged in when the release asks.
  [[nodiscard]] base::Result<std::vector<ConfigMigration>> planConfigMigrations(
      const manifest::Manifest& m) const;
  // STORAGE lines for the file systems of the planned storage directories,
  // then the space check of each.
  [[nodiscard]] base::Error checkStorageCapacity(const std::vector<ConfigMigration>& migrations) const;
  // The capacity check again, then the public downloads directory and the
  // storage directories created with their owners; existing ones must
  // already be right.
  [[nodiscard]] base::Error prepareStorageDirectories(
      const std::vector<ConfigMigration>& migrations) const;
  // Runs `run` holding the storage write gate exclusively (waiting at most
  // 15 s for it), after the archive protection and installation stop
  // checks; without a server.json, at once.
  [[nodiscard]] base::Error withArchiveInstallAdmission(
      const base::Context& ctx, const std::function<base::Error()>& run) const;
  // Refuses a new or restored server.json (`candidate`, for `target`) that
  // moves the archive authority roots or fails the admission checks.
  [[nodiscard]] base::Error checkArchiveConfigurationChange(const std::string& target,
                                                            const std::string& candidate) const;
  [[nodiscard]] base::Error checkArchiveRestoreConfiguration(const state::HistoryEntry& entry) const;
  // Whether the release carries the capacity monitor (its example alert
  // settings file).
  [[nodiscard]] bool hasCapacityMonitor(const manifest::Manifest& m) const;
  // The crontab change the capacity monitor needs, or none. `first`: the
  // installation state has no system record yet.
  [[nodiscard]] base::Result<std::optional<cronjob::Plan>> capacityCron(
      const base::Context& ctx, const manifest::Manifest& m, bool first) const;
  // Whether a file of `m` goes below the sshd fragment directory.
  [[nodiscard]] bool manifestTouchesSSHD(const manifest::Manifest& m) const;

  // --- actions (entry points first: each under the archive install
  // admission as its action needs) ---
  [[nodiscard]] base::Error Check(const base::Context& ctx, const Options& options) const;
  [[nodiscard]] base::Error Adopt(const base::Context& ctx, const Options& options) const;
  [[nodiscard]] base::Error Apply(const base::Context& ctx, const Options& options) const;
  [[nodiscard]] base::Error Purge(const PurgeOptions& options) const;
  [[nodiscard]] base::Error Rollback() const;

  [[nodiscard]] base::Error check(const base::Context& ctx, const Options& options) const;
  // The steps check, adopt and apply begin with: run lock, recovery under
  // the admission, state, the verified manifest, freshness and the
  // configuration migrations. `adopting` refuses a state that is not empty
  // before anything is fetched.
  [[nodiscard]] base::Result<ReleaseRun> beginReleaseAction(const base::Context& ctx,
                                                           const Options& options,
                                                           bool adopting) const;
  [[nodiscard]] base::Error apply(const base::Context& ctx, const Options& options) const;
  [[nodiscard]] base::Error adopt(const base::Context& ctx, const Options& options) const;
  [[nodiscard]] base::Error purge(const PurgeOptions& options) const;
  [[nodiscard]] base::Error rollback() const;
  void printPurgeWarning(const state::State& st, const PurgeOptions& options) const;

  // Every payload file fetched into a fresh stage root and checked against
  // the manifest's digest.
  [[nodiscard]] base::Result<StagedPayload> stageFiles(const base::Context& ctx,
                                                      const manifest::Manifest& m) const;
  // A planned configuration document written below the stage root, with
  // the current file's mode and owner.
  [[nodiscard]] base::Result<StagedFile> stageMigration(const std::string& root,
                                                        const ConfigMigration& mig) const;
  // Reported, never failing.
  void removeStageRoot(const std::string& root) const;
  // An archive bundle's staged payload checked again, one to one against
  // the signed manifest.
  [[nodiscard]] base::Error verifyArchiveStaged(const base::Context& ctx,
                                                const manifest::Manifest& m,
                                                const std::vector<StagedFile>& staged,
                                                const std::string& root) const;
  // The configuration change check of every staged file, then the
  // journalled installation, inside one admission.
  [[nodiscard]] InstallOutcome installStaged(const std::vector<StagedFile>& files,
                                             const state::State& st, const std::string& release,
                                             const std::vector<manifest::Orphan>& orphans) const;
  // Backups, journal, then each file installed and each orphan removed.
  // The entry comes back also with an error.
  [[nodiscard]] InstallOutcome installStagedUnderArchiveLease(
      const std::vector<StagedFile>& files, const state::State& st, const std::string& release,
      const std::vector<manifest::Orphan>& orphans) const;
  // Copies `source` to a fresh temporary file beside `destination`, checks
  // the bytes written against `expected_sha256` (when not empty), sets
  // owner, then mode, flushes, verifies the mode and renames it over.
  [[nodiscard]] base::Error installFile(const std::string& source, const std::string& destination,
                                        mode_t mode, const platform::Ownership& owner,
                                        std::string_view expected_sha256) const;

  // Finishes or undoes an installation the journal says was interrupted.
  [[nodiscard]] base::Error recoverInterruptedUnderArchiveLease() const;
  [[nodiscard]] base::Error restoreEntry(const state::HistoryEntry& entry) const;
  // The backup copy of a record that existed put back with its recorded
  // mode and owner.
  [[nodiscard]] base::Error restoreRecord(const state::BackupFile& b) const;
  // At most the last 4 history entries stay, plus any whose backup
  // directory could not be removed.
  void pruneBackupHistory(state::State& st) const;
  // Removes a backup directory nothing names any more; a failure is only
  // reported.
  void discardBackupDir(const std::string& dir) const;
  // Removes the backup directories of the backup directory that no history
  // entry names: those of rolled-back, purged, failed or crashed installs.
  void sweepBackupDirs(const state::State& st) const;
  // A backup directory and everything below it, through handles.
  [[nodiscard]] base::Error removeBackupTree(const std::string& dir) const;

  [[nodiscard]] base::Result<runLock> acquireRunLock() const;
  [[nodiscard]] base::Result<std::vector<unveilSpec>> baseUnveils() const;
  [[nodiscard]] base::Result<std::vector<unveilSpec>> archiveInstallUnveils() const;
  [[nodiscard]] std::vector<unveilSpec> manifestUnveils(
      const manifest::Manifest& m, bool write, const std::vector<ConfigMigration>& migrations) const;

 private:
  [[nodiscard]] base::Error verifyDocument(const base::Context& ctx, const std::string& path,
                                           std::string_view bytes) const;
  [[nodiscard]] base::Result<manifest::Manifest> fetchSignedManifest(
      const base::Context& ctx, const std::string& path, std::string_view release_id) const;
  [[nodiscard]] manifest::Dirs installDirs() const;
  // The target resolved with the install directories; a relative result is
  // refused.
  [[nodiscard]] base::Result<std::string> resolveAbsoluteTarget(std::string_view target) const;
};

// One of the accounts or the group the first installation makes.
bool isSystemAccountName(std::string_view name);

// A Runner with these collaborators and the host's ownership manager.
Runner NewRunner(std::shared_ptr<config::Config> config, std::shared_ptr<svnfetch::Fetcher> fetcher,
                 std::shared_ptr<platform::Backend> platform, std::ostream& out, std::istream& in);

}  // namespace torvex::serverinstall::updater
