// The small records that pass between the installer's actions: their
// options, the install plan, configuration migrations, orphans, contract
// findings and staged files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string_view>
#include <string>
#include <vector>

#include "internal/serverinstall/manifest/manifest.hpp"
#include "base/error.hpp"
#include "internal/serverinstall/platform/ownership.hpp"
#include "internal/serverinstall/state/records.hpp"
#include "internal/serverinstall/updater/run_lock.hpp"

namespace torvex::serverinstall::updater {

// Of the check, dry run, apply and adopt actions.
struct Options {
  // Empty: the channel's current release.
  std::string ReleaseID;
  bool DryRun = false;
  // Answer yes to every prompt, the configuration drift prompt included.
  bool Yes = false;
  // Accept a release the rollback protection refuses.
  bool AllowRollback = false;
};

struct PurgeOptions {
  bool WipeState = false;
  bool Yes = false;
};

struct FilePlan {
  std::string Source;
  // The resolved absolute target.
  std::string Target;
  // "ADD", "UPDATE", "METADATA" or "UNCHANGED".
  std::string Action;
  // Of the file now at the target; empty when there is none.
  std::string CurrentSHA;
  // The manifest's digest, trimmed and lower-cased.
  std::string NewSHA;
  // Permission bits with set-user-ID, set-group-ID and sticky.
  mode_t Mode = 0;
  std::string Owner;
  std::string Group;
  std::int64_t UID = 0;
  std::int64_t GID = 0;
};

// A storage directory a configuration migration needs before it is
// installed.
struct StorageDirectory {
  std::string Root;
  std::string Path;
  // The account that must own Path.
  std::string Owner;
  // Bytes that must be free on Path's filesystem.
  std::int64_t Required = 0;
};

struct ConfigMigration {
  std::string Path;
  std::string FromSchema;
  std::string ToSchema;
  // What the migration adds, in order; printed joined by ",".
  std::vector<std::string> Added;
  // The complete new document.
  std::string Data;
  std::vector<StorageDirectory> Directories;
};

struct OrphanPlan {
  std::string Target;
  std::string Reason;
};

// One finding of a configuration contract check.
struct ConfigIssue {
  // "FAIL" or "WARN".
  std::string Severity;
  // The contract's name.
  std::string Config;
  std::string Path;
  // As the contract spells it; empty for an unreadable file.
  std::string Key;
  std::string Message;
};

struct Plan {
  std::string ReleaseID;
  std::string SVNRevision;
  std::string CurrentRelease;
  bool FirstInstall = false;
  std::vector<FilePlan> Files;
  std::vector<ConfigMigration> ConfigMigrations;
  std::vector<ConfigIssue> ConfigIssues;
  std::vector<OrphanPlan> Orphans;
};

// One file to install, staged.
struct StagedFile {
  // Empty for a staged configuration migration.
  manifest::File ManifestFile;
  std::string Target;
  std::string StagePath;
  // Lower-case hex SHA-256 of the fetched bytes; empty for a migration.
  std::string SHA256;
  mode_t Mode = 0;
  platform::Ownership Ownership;
};

// The result of staging: the files in manifest order and the stage root.
struct StagedPayload {
  std::vector<StagedFile> files;
  std::string root;
};

// The history entry of an installation, handed back also when it failed
// (holding what was recorded up to then).
struct InstallOutcome {
  state::HistoryEntry entry;
  base::Error error;
  // The journal was written, so the entry's backups are named somewhere.
  bool journaled = false;
};

// What the release actions have in hand once they may go on.
struct ReleaseRun {
  runLock lock;
  state::State st;
  manifest::Manifest m;
  std::vector<ConfigMigration> migrations;
};

// Called at each checkpoint of an installation, with its name; set by
// tests only.
inline std::function<void(std::string_view)> installCheckpoint;
// Test seam: runs before a backup directory is removed; its error stands
// for the removal's.
inline std::function<base::Error(const std::string& dir)> removeBackupSeam;
// Drops the capacity watch's rows from the state account's crontab before
// a purge removes the account; the rows dropped. Tests replace it.
extern std::function<base::Result<std::vector<std::string>>()> removeCapacityCronRows;
inline void checkpoint(std::string_view name) {
  if (installCheckpoint) installCheckpoint(name);
}

}  // namespace torvex::serverinstall::updater
