// The lock maintenance commands of torvex-admin: the lock guard hooks of one
// repository, the lock release request sweep and the passport reap. Each
// holds the worker lock and then the service working copy lock, as a
// repository-control request does.
#include <chrono>

#include "base/path.hpp"
#include "base/sysexits.hpp"
#include "base/uuid.hpp"
#include "internal/servertool/access.hpp"
#include "internal/servertool/admin.hpp"
#include "internal/servertool/admin_commands.hpp"
#include "internal/servertool/backend_records.hpp"
#include "internal/servertool/capacity_write_gate.hpp"
#include "internal/servertool/lock_release_maintenance.hpp"
#include "internal/servertool/service_wc.hpp"
#include "internal/servertool/worker_modes.hpp"
#include "pkg/repoworker/lock_guard.hpp"
#include "pkg/repoworker/lock_unix.hpp"
#include "pkg/repoworker/passport_executions.hpp"

namespace torvex::servertool {

namespace {

// Starts before the worker lock is asked for, so time spent waiting there is taken off what
// remains for the working copy lock and the work.
constexpr auto kMaintenanceBudget = std::chrono::seconds(120);

// applied repeats what was asked for, while hooks holds what the inspection found after any
// installation.
struct lockGuardReport {
  bool applied = false;
  std::vector<repoworker::LockGuardStatus> hooks{};
  std::string repo_id{};
  std::string schema = "torvex.admin-lock-guards/v1";

  static auto json_members() {
    using base::json::Member;
    using R = lockGuardReport;
    return std::tuple{Member("applied", &R::applied), Member("hooks", &R::hooks),
                      Member("repo_id", &R::repo_id), Member("schema", &R::schema)};
  }
};

struct lockReleaseReport {
  std::int64_t removed = 0;
  std::string schema = "torvex.lock-release-maintenance/v1";

  static auto json_members() {
    using base::json::Member;
    using R = lockReleaseReport;
    return std::tuple{Member("removed", &R::removed), Member("schema", &R::schema)};
  }
};

// An empty path means that the whole repository was reaped. state stays "checked" in each report:
// it says that the run ended without error, not that a passport was found or closed.
struct passportReapReport {
  std::string path{};
  std::string repo_id{};
  std::string schema = "torvex.passport-reap/v1";
  std::string state = "checked";

  static auto json_members() {
    using base::json::Member;
    using R = passportReapReport;
    return std::tuple{Member("path", &R::path), Member("repo_id", &R::repo_id),
                      Member("schema", &R::schema), Member("state", &R::state)};
  }
};

// The flags of both scoped commands; the ids must be canonical UUIDs, else
// the usage.
struct scopedArgs {
  std::string repo_id;
  std::string owner_realm_id;
  bool apply = false;  // repo lock-guards
  std::string path{};  // repo reap-passports
};
// The command must be a row of the table, since the lookup for its synopsis is dereferenced
// without a test. Nothing is returned for bad arguments, and the usage has then been printed.
std::optional<scopedArgs> parseScoped(std::string_view command,
                                      const std::vector<std::string>& args, std::ostream& err) {
  base::FlagSet flags{std::string(command)};
  prepareAdminFlags(flags, err);
  adminFlagValues values = defineAdminFlags(flags, command);
  // Both references are bound to the flags' storage before parsing and read only after it, so the
  // checks below see the parsed ids. The subscript would insert a null pointer for an unknown
  // name, so the command must define both flags.
  const std::string& repo = *values.text["repo-id"];
  const std::string& owner = *values.text["owner-realm-id"];
  if (flags.parse(args) || !flags.args().empty() || !base::IsCanonicalUuid(repo) ||
      !base::IsCanonicalUuid(owner)) {
    adminUsage(err, flags, findAdminCommand(command)->synopsis);
    return std::nullopt;
  }
  scopedArgs scope{repo, owner};
  // Looked up with find because not every scoped command defines this flag; the subscript would
  // insert a null pointer and the read would go through it.
  if (auto apply = values.boolean.find("apply"); apply != values.boolean.end()) {
    scope.apply = *apply->second;
  }
  if (auto path = values.text.find("path"); path != values.text.end()) scope.path = *path->second;
  return scope;
}

// `work` under <results_root>/.worker.lock (no deadline), then the service
// working copy lock with the 120 s budget.
base::Error underWorkerAndServiceLocks(const serverconfig::Config& config, const base::Context& ctx,
                                       const std::function<base::Error()>& work) {
  // The nesting fixes the order: the worker lock is held around the whole working copy section and
  // released after it. A failure of the work or of the inner lock comes back as this call's error.
  return repoworker::WithFileLock(
      base::JoinPath(config.Repositories.ResultsRoot, ".worker.lock"),
      [&]() { return withServiceWorkingCopy(ctx, work, config.Activation); });
}

// The canonical record's state for the given ids.
base::Result<std::string> canonicalState(const serverconfig::Config& config,
                                         const scopedArgs& scope) {
  return readCanonicalRepositoryState(config.Activation.ServiceWorkingCopy, scope.repo_id,
                                      scope.owner_realm_id);
}

}  // namespace

// Checks the ids, the roots and the repository's state before it touches a hook. It takes no lock
// itself; the command handler calls it with the worker lock and the service working copy lock
// held.
base::Result<std::vector<repoworker::LockGuardStatus>> repositoryLockGuards(
    const std::string& repo_id, const std::string& owner_realm_id, bool apply,
    const std::string& worker_executable, const serverconfig::Config& config) {
  // Checked here again, as this function can be called without the command's argument parsing. The
  // repository id becomes a path element below the root, so a value with slashes or dots must not
  // get that far.
  if (!base::IsCanonicalUuid(repo_id) || !base::IsCanonicalUuid(owner_realm_id)) {
    return base::Fail(base::Error::New("lock guard scope must use canonical UUIDs"));
  }
  const std::string& root = config.Repositories.Root;
  const std::string& service_wc = config.Activation.ServiceWorkingCopy;
  // A relative root would be resolved against whatever directory the process happens to run in.
  if (!base::IsAbsolute(root) || !base::IsAbsolute(service_wc)) {
    return base::Fail(base::Error::New("lock guard authority roots must be absolute"));
  }
  base::Result<std::string> state =
      readCanonicalRepositoryState(service_wc, repo_id, owner_realm_id);
  if (!state) return base::Fail(state.error());
  // An initializing repository is accepted too, so its hooks can be installed before it becomes
  // active. The passport reap is stricter and takes only an active one.
  if (*state != "active" && *state != "initializing") {
    return base::Fail(
        base::Error::New("lock guards require an active or initializing canonical repository"));
  }
  const std::string repository = base::JoinPath(root, repo_id);
  // A failed installation returns its error with no inspection. Otherwise the inspection runs with
  // or without apply, against the same worker executable, so the answer comes from the hooks
  // themselves and not from the success of the installation.
  if (apply) {
    if (base::Error e = repoworker::InstallLockGuards(repository, worker_executable)) {
      return base::Fail(e);
    }
  }
  return repoworker::InspectLockGuards(repository, worker_executable);
}

// Arguments are checked before the gate is entered, so a mistyped call never becomes a writer. The
// second phase then runs as the callback and its status becomes the command's.
int runAdminLockGuards(std::string_view config_path, const std::vector<std::string>& args,
                       std::ostream& out, std::ostream& err) {
  std::optional<scopedArgs> scope = parseScoped("repo lock-guards", args, err);
  if (!scope) return base::kExitUsage;
  const bool apply = scope->apply;
  return runConfiguredCapacityWriter(
      config_path, err,
      [&] {
        return runPreparedAdminLockGuards(config_path, scope->repo_id, scope->owner_realm_id, apply,
                                          out, err);
      },
      true);
}

int runPreparedAdminLockGuards(std::string_view config_path, const std::string& repo_id,
                               const std::string& owner_realm_id, bool apply, std::ostream& out,
                               std::ostream& err) {
  // A copy, so that the wider access set below lasts for this call only; a plain report opens its
  // files with the constant's own access.
  toolAccess access = kAdminRepoLockGuardsAccess;
  if (apply) {
    // Installing links the hooks to the worker: write access and the
    // worker executable.
    access.write = true;
    access.needLockGuards = true;
  }
  base::Result<OpenedFiles> opened = openFiles(config_path, access);
  if (!opened) return adminFail(err, "lock guards config", opened.error(), base::kExitConfig);
  const serverconfig::Config& config = opened->Config;
  // applied is set before the work is done, but the report is written only when the work
  // succeeded.
  lockGuardReport report{.applied = apply, .repo_id = repo_id};
  // Kept as a pair with a named reference to its context, which the lambda below can capture like
  // any other variable.
  auto timed = base::WithTimeout(base::Background(), kMaintenanceBudget);
  const base::Context& ctx = timed.first;
  base::Error e = underWorkerAndServiceLocks(config, ctx, [&]() -> base::Error {
    base::Result<std::vector<repoworker::LockGuardStatus>> hooks = repositoryLockGuards(
        repo_id, owner_realm_id, apply, std::string(kWorkerInstalledPath), config);
    if (!hooks) return hooks.error();
    report.hooks = std::move(*hooks);
    return {};
  });
  // Cancels the context once the work is over, before the error is looked at, so that success and
  // failure both release it.
  timed.second();
  // Every error from under the locks gets this one status: a timeout and a repository in the wrong
  // state both end as a temporary failure.
  if (e) return adminFail(err, "lock guards", e, base::kExitTempFail);
  return writeAdminResult(out, report);
}

// Takes no arguments, and answers any with the usage status alone, without a message. Unlike the
// two scoped commands it does not enter the gate itself.
int runAdminReapLockRequests(std::string_view config_path, const std::vector<std::string>& args,
                             std::ostream& out, std::ostream& err) {
  if (!args.empty()) return base::kExitUsage;
  base::Result<OpenedFiles> opened = openFiles(config_path, kAdminReapLockRequestsAccess);
  if (!opened) {
    return adminFail(err, "lock request maintenance config", opened.error(), base::kExitConfig);
  }
  const serverconfig::Config& config = opened->Config;
  lockReleaseReport report;
  auto timed = base::WithTimeout(base::Background(), kMaintenanceBudget);
  const base::Context& ctx = timed.first;
  base::Error e = underWorkerAndServiceLocks(config, ctx, [&]() -> base::Error {
    // The sweep returns a count together with its error. A sweep that removed 3 requests and then
    // failed ends as an error, and the 3 is not reported.
    auto [removed, sweep_err] = sweepLockReleases(ctx, config);
    report.removed = removed;
    return sweep_err;
  });
  timed.second();
  if (e) return adminFail(err, "lock request maintenance", e, base::kExitTempFail);
  return writeAdminResult(out, report);
}

int runAdminReapPassports(std::string_view config_path, const std::vector<std::string>& args,
                          std::ostream& out, std::ostream& err) {
  std::optional<scopedArgs> scope = parseScoped("repo reap-passports", args, err);
  if (!scope) return base::kExitUsage;
  const std::string path = scope->path;
  return runConfiguredCapacityWriter(
      config_path, err,
      [&] {
        return runPreparedAdminReapPassports(config_path, scope->repo_id, scope->owner_realm_id,
                                             path, out, err);
      },
      true);
}

int runPreparedAdminReapPassports(std::string_view config_path, const std::string& repo_id,
                                  const std::string& owner_realm_id, const std::string& path,
                                  std::ostream& out, std::ostream& err) {
  base::Result<OpenedFiles> opened = openFiles(config_path, kAdminReapPassportsAccess);
  if (!opened) return adminFail(err, "passport reap config", opened.error(), base::kExitConfig);
  const serverconfig::Config& config = opened->Config;
  // No path-owner resolver, no clock override and no guard executable:
  // the reap closes and unlocks, it never migrates or links.
  repoworker::PassportExecutions executions;
  executions.Authority.Locks.SVNAdmin = config.Repositories.SVNAdminBinary;
  executions.Authority.Locks.RepositoriesRoot = config.Repositories.Root;
  executions.Authority.ServiceWC = config.Activation.ServiceWorkingCopy;
  // Only the two ids are read from this scope; the path in use is the parameter, not the scope's
  // empty one.
  const scopedArgs scope{repo_id, owner_realm_id};
  auto timed = base::WithTimeout(base::Background(), kMaintenanceBudget);
  const base::Context& ctx = timed.first;
  base::Error e = underWorkerAndServiceLocks(config, ctx, [&]() -> base::Error {
    // Read with both locks held, directly before the reap, so that no other holder of them can
    // change the state in between.
    base::Result<std::string> state = canonicalState(config, scope);
    if (!state) return state.error();
    if (*state != "active") {
      return base::Error::New("passport reap requires the expected active repository");
    }
    // With a path only that path is expired; without one the whole repository is reaped.
    if (!path.empty()) return executions.ExpirePath(ctx, repo_id, path);
    return executions.ReapRepository(ctx, repo_id);
  });
  timed.second();
  if (e) return adminFail(err, "passport reap", e, base::kExitTempFail);
  return writeAdminResult(out, passportReapReport{.path = path, .repo_id = repo_id});
}

}  // namespace torvex::servertool
