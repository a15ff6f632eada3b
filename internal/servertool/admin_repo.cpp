// The repository commands of torvex-admin: owner transfer, completion and
// activation of a half-created record, the backend record report and prune,
// and rotation into a fresh generation.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/path.hpp"
#include "base/strings.hpp"
#include "base/sysexits.hpp"
#include "base/time.hpp"
#include "internal/durable/syncdir_other.hpp"
#include "internal/servertool/access.hpp"
#include "internal/servertool/admin.hpp"
#include "internal/servertool/admin_commands.hpp"
#include "internal/servertool/backend_records.hpp"
#include "internal/servertool/realm_removal_runtime.hpp"
#include "internal/servertool/rotate.hpp"
#include "internal/servertool/service_wc.hpp"
#include "internal/svnrotate/config.hpp"
#include "internal/svnrotate/rotate.hpp"
#include "pkg/repoworker/archive_release_audit.hpp"
#include "pkg/repoworker/durable_backend.hpp"
#include "pkg/repoworker/lock_unix.hpp"
#include "pkg/repoworker/publisher_authority.hpp"
#include "pkg/repoworker/server_effects.hpp"
#include "pkg/repoworker/service_publisher.hpp"
#include "pkg/repoworker/svn_publish.hpp"

namespace torvex::servertool {

namespace {

// Shared by the transfer, activate and rotate results, which a reader tells apart by status and
// fields; the check-state and prune results carry schemas of their own.
constexpr std::string_view kClientResultSchema = "torvex.admin-client-result/v1";
// Limit for transfer and activate. The context made from it goes to withServiceWorkingCopy as well
// as to the work inside, so both draw on the same 30 seconds.
constexpr auto kRecordBudget = std::chrono::seconds(30);
constexpr auto kScanBudget = std::chrono::seconds(120);

// json_members fixes the names and the order of the output. The designated initialisers in the
// commands depend on the declaration order of the members, so reordering them here stops those
// from compiling.
struct transferResult {
  std::string realm_id{};
  std::string repo_id{};
  std::string schema{kClientResultSchema};
  std::string status = "transferred";

  static auto json_members() {
    using base::json::Member;
    using R = transferResult;
    return std::tuple{Member("realm_id", &R::realm_id), Member("repo_id", &R::repo_id),
                      Member("schema", &R::schema), Member("status", &R::status)};
  }
};

struct activateResult {
  std::vector<std::string> healed_fields{};
  std::string realm_id{};
  std::string repo_id{};
  std::string schema{kClientResultSchema};
  std::string status = "activated";

  static auto json_members() {
    using base::json::Member;
    using R = activateResult;
    return std::tuple{Member("healed_fields", &R::healed_fields), Member("realm_id", &R::realm_id),
                      Member("repo_id", &R::repo_id), Member("schema", &R::schema),
                      Member("status", &R::status)};
  }
};

// reason is what ShouldRotate gave, even when --force caused the rotation. status has no default
// because each of the three outcomes sets it: rotated, would_rotate or not_due.
struct rotateResult {
  std::string reason{};
  std::string repo_id{};
  std::string schema{kClientResultSchema};
  std::string status{};

  static auto json_members() {
    using base::json::Member;
    using R = rotateResult;
    return std::tuple{Member("reason", &R::reason), Member("repo_id", &R::repo_id),
                      Member("schema", &R::schema), Member("status", &R::status)};
  }
};

struct checkStateResult {
  std::vector<backendRecordReport> records{};
  std::string schema = "torvex.admin-repo-check-state/v1";
  std::string status = "ok";

  static auto json_members() {
    using base::json::kNullEmpty;
    using base::json::Member;
    using R = checkStateResult;
    return std::tuple{Member("records", &R::records, kNullEmpty), Member("schema", &R::schema),
                      Member("status", &R::status)};
  }
};

// Without --apply: what would go.
struct pruneDryRun {
  std::vector<backendRecordReport> needs_attention{};
  std::string schema = "torvex.admin-repo-prune/v1";
  std::string status = "dry_run";
  std::vector<backendRecordReport> would_remove{};

  static auto json_members() {
    using base::json::kNullEmpty;
    using base::json::Member;
    using R = pruneDryRun;
    return std::tuple{Member("needs_attention", &R::needs_attention, kNullEmpty),
                      Member("schema", &R::schema), Member("status", &R::status),
                      Member("would_remove", &R::would_remove, kNullEmpty)};
  }
};

struct pruneApplied {
  std::vector<backendRecordReport> needs_attention{};
  std::vector<backendRecordReport> removed{};
  std::string schema = "torvex.admin-repo-prune/v1";
  std::string status = "pruned";

  static auto json_members() {
    using base::json::kNullEmpty;
    using base::json::Member;
    using R = pruneApplied;
    return std::tuple{Member("needs_attention", &R::needs_attention, kNullEmpty),
                      Member("removed", &R::removed, kNullEmpty), Member("schema", &R::schema),
                      Member("status", &R::status)};
  }
};

// check-state and prune both come through here, so they judge records by the same roots and the
// same svnlook binary. Both call it from inside their locked or working-copy callback, so the
// clock is read there and not when the command started.
base::Result<std::vector<backendRecordReport>> scan(const base::Context& ctx,
                                                    const serverconfig::Config& config,
                                                    const std::string& realm_filter) {
  return scanBackendRecords(ctx, config.Repositories.ResultsRoot, config.Repositories.Root,
                            config.Activation.ServiceWorkingCopy,
                            config.Repositories.EffectiveSVNLookBinary(), realm_filter,
                            base::Clock::SystemNow());
}

// Deletes just the record's file and makes the deletion durable; it does not touch the repository.
// Prune uses it for stages other than published and prune_pending.
base::Error removeRecordFile(const backendRecordReport& report) {
  // A file that is already gone counts as removed, so a run repeated after a crash between the
  // unlink and the directory sync does not stop here but goes on to sync.
  if (::unlink(report.path.c_str()) != 0 && errno != ENOENT) {
    return base::Wrapf(base::SystemError("remove " + report.path, errno),
                       "remove backend record {}: {}", report.operation_id);
  }
  // Unlinking changes the directory, so it is the parent that must be synced; until then a power
  // loss could bring the record back.
  if (base::Error e = durable::SyncDirectory(base::DirPath(report.path))) {
    return base::Wrapf(e, "sync backend records after {}: {}", report.operation_id);
  }
  return {};
}

}  // namespace

// Moves one repository to another realm. The demo check needs the opened config, so it comes after
// openFiles but before the publisher is set up. TransferOwner runs inside the service working copy
// callback, and the result is printed only when that returned no error.
int runAdminRepoTransferOwner(std::string_view config_path, const std::vector<std::string>& args,
                              std::ostream& out, std::ostream& err) {
  base::FlagSet flags{"repo transfer-owner"};
  std::optional<adminFlagValues> values = parseAdminFlags("repo transfer-owner", flags, args, err);
  if (!values) return base::kExitUsage;
  const std::string repo_id = *values->text["repo-id"];
  const std::string realm_id = *values->text["realm-id"];
  base::Result<OpenedFiles> opened = openFiles(config_path, kAdminRepoTransferOwnerAccess);
  if (!opened) return adminFail(err, "torvex-admin config", opened.error(), base::kExitConfig);
  // Borrows from opened, which must stay alive until the command returns; the same holds in the
  // other commands here.
  const serverconfig::Config& config = opened->Config;
  constexpr std::string_view kLabel = "torvex-admin repo transfer-owner";
  if (config.Demo.Enabled) {
    return adminFail(err, kLabel,
                     base::Error::New("a demo server does not move repositories between realms"),
                     base::kExitUsage);
  }
  const repoworker::ServicePublisher publisher = configuredServicePublisher(config);
  // The pair holds the context and the function that ends it. ctx is a reference into the pair, so
  // timed has to outlive the callback.
  auto timed = base::WithTimeout(base::Background(), kRecordBudget);
  const base::Context& ctx = timed.first;
  base::Error e = withServiceWorkingCopy(
      ctx, [&]() { return publisher.TransferOwner(ctx, repo_id, realm_id); }, config.Activation);
  timed.second();
  if (e) return adminFail(err, kLabel, e, base::kExitTempFail);
  return writeAdminResult(out, transferResult{.realm_id = realm_id, .repo_id = repo_id});
}

// Fills in a record's missing fields and then activates it, both within one withServiceWorkingCopy
// call and one time limit. The backend check comes first, so an absent repository is refused
// before the record is touched.
int runAdminRepoActivate(std::string_view config_path, const std::vector<std::string>& args,
                         std::ostream& out, std::ostream& err) {
  base::FlagSet flags{"repo activate"};
  std::optional<adminFlagValues> values = parseAdminFlags("repo activate", flags, args, err);
  if (!values) return base::kExitUsage;
  const std::string repo_id = *values->text["repo-id"];
  const std::string realm_id = *values->text["realm-id"];
  base::Result<OpenedFiles> opened = openFiles(config_path, kAdminRepoActivateAccess);
  if (!opened) return adminFail(err, "torvex-admin config", opened.error(), base::kExitConfig);
  const serverconfig::Config& config = opened->Config;
  constexpr std::string_view kLabel = "torvex-admin repo activate";
  // A failed lookup and a missing path are kept apart: the first gives kExitTempFail, the second
  // kExitConfig, as trying again would not create the repository.
  base::Result<bool> present = pathExists(base::JoinPath(config.Repositories.Root, repo_id));
  if (!present) return adminFail(err, kLabel, present.error(), base::kExitTempFail);
  if (!*present) {
    return adminFail(err, kLabel,
                     base::Error::New("repository backend is absent; refusing to activate a "
                                      "record with no FSFS repository"),
                     base::kExitConfig);
  }
  const repoworker::ServicePublisher publisher = configuredServicePublisher(config);
  activateResult result{.realm_id = realm_id, .repo_id = repo_id};
  auto timed = base::WithTimeout(base::Background(), kRecordBudget);
  const base::Context& ctx = timed.first;
  base::Error e = withServiceWorkingCopy(
      ctx,
      [&]() -> base::Error {
        // completed pairs the record to publish with the names of the fields filled in. If two
        // were missing, healed_fields has two entries and the record is published before it is
        // activated; if none were, Publish is skipped and no completion commit is made.
        auto completed = publisher.CompleteCanonicalRecord(repo_id, config.Repositories.URLPrefix);
        if (!completed) return completed.error();
        result.healed_fields = completed->second;
        if (!result.healed_fields.empty()) {
          // A failed commit returns here, so Activate does not run on a record whose completion
          // was not stored. If Activate itself fails, the completion has already been published.
          if (base::Error committed = publisher.Runner->Publish(
                  ctx, {completed->first}, "torvex: complete repository record " + repo_id)) {
            return committed;
          }
        }
        return publisher.Activate(ctx, repo_id, realm_id);
      },
      config.Activation);
  timed.second();
  if (e) return adminFail(err, kLabel, e, base::kExitTempFail);
  return writeAdminResult(out, result);
}

// Reports the records as scanned, prunable or not. The status "ok" says that the scan ran, not
// that the records are healthy; a failed lock or scan gives kExitTempFail and no partial report.
int runAdminRepoCheckState(std::string_view config_path, const std::vector<std::string>& args,
                           std::ostream& out, std::ostream& err) {
  base::FlagSet flags{"repo check-state"};
  std::optional<adminFlagValues> values = parseAdminFlags("repo check-state", flags, args, err);
  if (!values) return base::kExitUsage;
  base::Result<OpenedFiles> opened = openFiles(config_path, kAdminRepoCheckStateAccess);
  if (!opened) return adminFail(err, "torvex-admin config", opened.error(), base::kExitConfig);
  const serverconfig::Config& config = opened->Config;
  checkStateResult result;
  auto timed = base::WithTimeout(base::Background(), kScanBudget);
  const base::Context& ctx = timed.first;
  // A report only: the lock keeps the worker's writes out while it reads,
  // and nothing in the working copy is reverted or updated, so the report
  // runs while writes are held too.
  base::Error e = repoworker::WithFileLockContext(
      ctx, base::JoinPath(config.Activation.Root, ".service-wc.lock"), [&]() -> base::Error {
        base::Result<std::vector<backendRecordReport>> reports =
            scan(ctx, config, *values->text["realm-id"]);
        if (!reports) return reports.error();
        result.records = std::move(*reports);
        return {};
      });
  timed.second();
  if (e) return adminFail(err, "torvex-admin repo check-state", e, base::kExitTempFail);
  return writeAdminResult(out, result);
}

// Sorts the records into candidates and needs_attention and, with --apply, removes the candidates.
// Scan, sorting and removal share one callback, so removal acts on what was found in that same
// call. A dry run takes the same path up to the sorting and so shows the choice that --apply would
// make on the same records.
int runAdminRepoPrune(std::string_view config_path, const std::vector<std::string>& args,
                      std::ostream& out, std::ostream& err) {
  base::FlagSet flags{"repo prune"};
  std::optional<adminFlagValues> values = parseAdminFlags("repo prune", flags, args, err);
  if (!values) return base::kExitUsage;
  const base::Duration older_than = *values->duration["older-than"];
  const bool apply = *values->boolean["apply"];
  base::Result<OpenedFiles> opened = openFiles(config_path, kAdminRepoPruneAccess);
  if (!opened) return adminFail(err, "torvex-admin config", opened.error(), base::kExitConfig);
  const serverconfig::Config& config = opened->Config;

  const repoworker::ServicePublisher publisher = configuredServicePublisher(config);
  auto effects = std::make_shared<repoworker::ServerEffects>();
  effects->RepositoriesRoot = config.Repositories.Root;
  effects->SVNAdmin = config.Repositories.SVNAdminBinary;
  effects->SVNLook = config.Repositories.EffectiveSVNLookBinary();
  effects->Authority = std::make_shared<const repoworker::PublisherAuthority>(publisher);
  repoworker::DurableBackend backend;
  backend.Root = base::JoinPath(config.Repositories.ResultsRoot, "backend");
  backend.Effects = effects;

  std::vector<backendRecordReport> candidates;
  std::vector<backendRecordReport> needs_attention;
  std::vector<backendRecordReport> removed;
  auto timed = base::WithTimeout(base::Background(), kScanBudget);
  const base::Context& ctx = timed.first;
  base::Error e = withServiceWorkingCopy(
      ctx,
      [&]() -> base::Error {
        base::Result<std::vector<backendRecordReport>> reports =
            scan(ctx, config, *values->text["realm-id"]);
        if (!reports) return reports.error();
        for (backendRecordReport& report : *reports) {
          // Equality counts as old enough: with a limit of one day a prunable record aged 86400
          // seconds is a candidate, one aged 86399 is not. needs_attention therefore holds
          // prunable records that are still too young as well as those that cannot be pruned.
          const bool old_enough = std::chrono::seconds(report.age_seconds) >= older_than;
          (report.prunable && old_enough ? candidates : needs_attention)
              .push_back(std::move(report));
        }
        if (!apply) return {};
        for (const backendRecordReport& report : candidates) {
          // Records at these two stages go to the backend, which gets the operation, realm and
          // repository ids; for other stages only the record file is deleted.
          if (report.stage == "published" || report.stage == "prune_pending") {
            if (base::Error pruned = backend.PruneAbandoned(ctx, report.operation_id,
                                                            report.realm_id, report.repo_id)) {
              return base::Wrapf(pruned, "prune published repository {}: {}", report.repo_id);
            }
          } else if (base::Error failed = removeRecordFile(report)) {
            return failed;
          }
          // Added only once its removal succeeded. The first failure ends the loop: earlier
          // removals stand, later candidates are left for another run, and only the error is
          // printed.
          removed.push_back(report);
        }
        return {};
      },
      config.Activation);
  timed.second();
  if (e) return adminFail(err, "torvex-admin repo prune", e, base::kExitTempFail);
  if (apply) {
    return writeAdminResult(out, pruneApplied{.needs_attention = std::move(needs_attention),
                                              .removed = std::move(removed)});
  }
  return writeAdminResult(out, pruneDryRun{.needs_attention = std::move(needs_attention),
                                           .would_remove = std::move(candidates)});
}

// Rotates one repository when its trigger is due or --force is given. Each way to fail has its own
// exit code: a bad size kExitUsage, no archive root kExitConfig, a refused write kExitUnavailable,
// a failed trigger check kExitDataErr, a failed rotation kExitSoftware.
int runAdminRepoRotate(std::string_view config_path, const std::vector<std::string>& args,
                       std::ostream& out, std::ostream& err) {
  base::FlagSet flags{"repo rotate"};
  std::optional<adminFlagValues> values = parseAdminFlags("repo rotate", flags, args, err);
  if (!values) return base::kExitUsage;
  constexpr std::string_view kLabel = "torvex-admin repo rotate";
  const std::string repo_id(base::TrimSpace(*values->text["repo-id"]));
  base::Result<std::int64_t> size = svnrotate::ParseSize(*values->text["size"]);
  if (!size) return adminFail(err, kLabel, size.error(), base::kExitUsage);
  base::Result<OpenedFiles> opened = openFiles(config_path, kAdminRepoRotateAccess);
  if (!opened) return adminFail(err, "torvex-admin config", opened.error(), base::kExitConfig);
  const serverconfig::Config& config = opened->Config;
  const std::string archive_root(base::TrimSpace(config.Repositories.RotationArchiveRoot));
  if (archive_root.empty()) {
    return adminFail(err, kLabel,
                     base::Error::New("repositories.rotation_archive_root is not configured"),
                     base::kExitConfig);
  }
  // Asked before the trigger, and for dry runs too, so would_rotate is never reported for a
  // repository this check refuses.
  if (base::Error refused = repoworker::CheckCanonicalRepositoryWrite(
          config.Activation.ServiceWorkingCopy, repo_id)) {
    return adminFail(err, "torvex-admin repo rotate authority", refused, base::kExitUnavailable);
  }
  const svnrotate::Config settings = rotationSettings(
      base::JoinPath(config.Repositories.Root, repo_id), archive_root, *size,
      *values->number["age-days"], *values->boolean["break-locks"], *values->number["dump-depth"]);
  // Evaluated even with --force, since its reason goes into the result and its error still stops
  // the command.
  base::Result<svnrotate::Trigger> trigger = svnrotate::ShouldRotate(settings, err);
  if (!trigger) return adminFail(err, kLabel, trigger.error(), base::kExitDataErr);
  rotateResult result{.reason = trigger->reason, .repo_id = repo_id};
  // With due false, --force and --dry-run give would_rotate; without --force the status is not_due
  // whatever --dry-run says. Neither is an error, so both end in writeAdminResult.
  if (trigger->due || *values->boolean["force"]) {
    if (*values->boolean["dry-run"]) {
      result.status = "would_rotate";
    } else {
      // A due trigger keeps its own reason even when --force is given too; "forced" is passed only
      // when nothing was due.
      const std::string reason = trigger->due ? trigger->reason : std::string("forced");
      base::Result<svnrotate::RotateOutcome> rotated = svnrotate::Rotate(settings, reason, err);
      if (!rotated) return adminFail(err, kLabel, rotated.error(), base::kExitSoftware);
      result.status = "rotated";
    }
  } else {
    result.status = "not_due";
  }
  return writeAdminResult(out, result);
}

}  // namespace torvex::servertool
