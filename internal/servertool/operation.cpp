/*
 * Carries out two maintenance commands: `inspect` prints one stored onboarding operation as JSON,
 * and `recover` repairs the stores in a fixed order and prints a summary. RunOperation sends a
 * well-formed recover through the capacity gate and everything else straight to
 * runAdmittedOperation, which picks runInspect or runRecover. runRecover stops at its first
 * failing step, whereas recoverRepositories, run under the worker lock, goes on past failures and
 * joins them. Both fill one operationResult, which is printed only when every step has succeeded.
 */
#include "internal/servertool/operation.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/flags.hpp"
#include "base/path.hpp"
#include "base/sysexits.hpp"
#include "internal/servertool/access.hpp"
#include "internal/servertool/capacity_write_gate.hpp"
#include "internal/servertool/common.hpp"
#include "internal/servertool/realm_removal_runtime.hpp"
#include "internal/servertool/recovery_cleanup.hpp"
#include "internal/servertool/service_wc.hpp"
#include "pkg/activation/manager.hpp"
#include "pkg/repoworker/deletion_archive.hpp"
#include "pkg/repoworker/lock_unix.hpp"
#include "pkg/repoworker/service_wc_reconcile.hpp"
#include "pkg/repoworker/store.hpp"
#include "pkg/talk/diagnostic.hpp"

namespace torvex::servertool {

namespace {

constexpr std::string_view kOperationUsage =
    "usage: torvex-operation [-config path] recover | inspect --operation-id UUID\n";

struct operationArgs {
  std::string config_path = std::string(serverconfig::kDefaultPath);
  std::vector<std::string> rest;
};

// Splits without judging: {"-config", "/a.json", "recover"} gives the path "/a.json" and the rest
// {"recover"}. A lone "-config" stays in `rest` and is later refused as an unknown verb, and
// whether the path is absolute is left to the callers.
operationArgs splitConfig(const std::vector<std::string>& args) {
  operationArgs parsed;
  std::size_t first = 0;
  if (args.size() >= 2 && args[0] == "-config") {
    parsed.config_path = args[1];
    first = 2;
  }
  parsed.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(first), args.end());
  return parsed;
}

// Hands back the status it was given, so a caller can report and return in one statement.
int fail(std::ostream& err, std::string_view label, const base::Error& error, int status) {
  talk::WriteDiagnostic(err, label, error);
  return status;
}

int runInspect(const std::string& config_path, const std::vector<std::string>& args,
               std::ostream& out, std::ostream& err) {
  base::FlagSet flags{"inspect"};
  flags.set_output([&err](std::string_view text) { err << text; });
  std::string* operation_id = flags.string_flag("operation-id", "", "operation UUID");
  // `args` starts after the verb. Positional arguments left over after the flags are refused along
  // with parse errors, before any configuration is opened. Without --operation-id the empty string
  // goes on to GetOperation as it is.
  if (flags.parse(args) || !flags.args().empty()) {
    err.flush();
    return base::kExitUsage;
  }
  base::Result<OpenedFiles> opened = openFiles(config_path, kOperationInspectAccess);
  if (!opened) return fail(err, "torvex-operation config", opened.error(), base::kExitConfig);
  base::Result<onboarding::Operation> operation = opened->Store->GetOperation(*operation_id);
  if (!operation) return fail(err, "torvex-operation", operation.error(), base::kExitDataErr);
  // writeJSON returns an error, so a true value here means that the output failed.
  return writeJSON(out, *operation) ? base::kExitSoftware : base::kExitOK;
}

// The steps under the worker lock. Every one runs, so that one stuck
// removal does not also stop the purges; the failures come back joined.
base::Error recoverRepositories(const serverconfig::Config& config, operationResult& result) {
  const std::string& results = config.Repositories.ResultsRoot;
  // Read once, so that the pairing, archive and capability purges all judge expiry against the
  // same instant.
  const base::Time now = base::Clock::SystemNow();
  std::vector<base::Error> failures;
  base::Result<std::int64_t> resumed = recoverPendingRealmRemovals(base::Background(), config);
  if (resumed) {
    result.resumed_realm_removals = *resumed;
  } else {
    failures.push_back(resumed.error());
  }
  base::Result<std::unique_ptr<repoworker::FileStore>> store =
      repoworker::NewFileStore(base::JoinPath(results, "results"));
  // A store that could not be opened is carried into `pairings` as its error, so opening and
  // purging share the failure branch below and the later purges still run.
  base::Result<std::int64_t> pairings =
      store ? (*store)->PurgeExpiredMobilePairings(now) : base::Fail(store.error());
  if (pairings) {
    result.purged_mobile_pairings = *pairings;
  } else {
    failures.push_back(pairings.error());
  }
  // An empty setting falls back to a directory below the results root. A configured one is cleaned
  // and used wherever it points.
  const std::string archive_root = config.Repositories.DeletionArchiveRoot.empty()
                                       ? base::JoinPath(results, "deleted-repositories")
                                       : base::CleanPath(config.Repositories.DeletionArchiveRoot);
  auto [archives, archive_err] = repoworker::ReapDeletionArchives(archive_root, now);
  if (archive_err) {
    failures.push_back(archive_err);
  } else {
    result.purged_repository_deletion_archives = archives;
  }
  auto [capabilities, capability_err] = reapRecoveryCapabilities(results, now);
  if (capability_err) {
    failures.push_back(capability_err);
  } else {
    result.purged_recovery_capabilities = std::move(capabilities);
  }
  if (failures.empty()) return {};
  // A single failure is returned unwrapped and keeps its own text; joining is left for two or
  // more.
  if (failures.size() == 1) return failures.front();
  return base::Error::Join(failures);
}

// Each step returns on failure, so a later step runs only after the earlier ones have succeeded. A
// failed run prints no JSON, although the steps before the failure have already taken effect.
int runRecover(const std::string& config_path, std::ostream& out, std::ostream& err) {
  base::Result<OpenedFiles> opened = openFiles(config_path, kOperationRecoverAccess);
  if (!opened) return fail(err, "torvex-operation config", opened.error(), base::kExitConfig);
  const serverconfig::Config& config = opened->Config;
  // Every store recover repairs belongs to the state account: a run as
  // another user (root) would leave files behind that their owner cannot
  // read, so it is refused before the first step.
  if (base::Error e =
          repoworker::verifyServiceWorkingCopyOwner(config.Activation.ServiceWorkingCopy)) {
    return fail(err, "torvex-operation recover", e, base::kExitTempFail);
  }
  if (base::Error e = opened->Store->Recover()) {
    return fail(err, "torvex-operation recover", e, base::kExitTempFail);
  }
  // A manager that cannot be built counts as a configuration error, unlike the failures of the
  // cleanup steps below, which give kExitTempFail.
  base::Result<activation::Manager> manager = activation::New(nullptr, config.Activation);
  if (!manager) {
    return fail(err, "torvex-operation activation", manager.error(), base::kExitConfig);
  }
  operationResult result;
  auto [expired, expire_err] = manager->CleanupExpired();
  if (expire_err) {
    return fail(err, "torvex-operation activation cleanup", expire_err, base::kExitTempFail);
  }
  result.expired_activations = expired;
  auto [leases, lease_err] = manager->CleanupOrphanedSessionLeases();
  if (lease_err) {
    return fail(err, "torvex-operation session lease cleanup", lease_err, base::kExitTempFail);
  }
  result.orphaned_session_leases_removed = leases;
  base::Result<int> names = manager->ReconcileServerDisplayName(base::Background());
  if (!names) {
    return fail(err, "torvex-operation server display name", names.error(), base::kExitTempFail);
  }
  result.server_display_names_updated = *names;

  const std::string& results = config.Repositories.ResultsRoot;
  // Without a results root there is no place for the lock file or the stores below it. The
  // repository steps are skipped, their counters stay unset and the run still succeeds.
  if (!results.empty()) {
    // The lock spans all of recoverRepositories, because recoverPendingRealmRemovals relies on its
    // caller to hold it. The counters come back through the captured `result`, since the callback
    // returns only an error.
    base::Error repo_err = repoworker::WithFileLock(
        base::JoinPath(results, ".worker.lock"),
        [&]() { return recoverRepositories(config, result); });
    if (repo_err) {
      return fail(err, "torvex-operation repository recovery", repo_err, base::kExitTempFail);
    }
  }
  return writeJSON(out, result) ? base::kExitSoftware : base::kExitOK;
}

}  // namespace

base::Result<std::int64_t> recoverPendingRealmRemovals(const base::Context& ctx,
                                                       const serverconfig::Config& config) {
  const std::string root = base::JoinPath(config.Repositories.ResultsRoot, "realm-removals");
  // A missing directory means there is nothing to resume, so 0 is returned before a runtime is
  // built. Only ENOENT counts as missing; a permission error, for example, is reported. lstat does
  // not follow a final link, so a dangling one counts as present.
  struct stat st{};
  if (::lstat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    return base::Fail(base::SystemError("lstat " + root, errno));
  }
  base::Result<realmRemovalRuntime> runtime = newRealmRemovalRuntime(config);
  if (!runtime) return base::Fail(runtime.error());
  std::int64_t count = 0;
  // The callback can return only an error, so the number of removals leaves through the captured
  // `count`.
  base::Error err = withServiceWorkingCopy(
      ctx,
      [&]() -> base::Error {
        base::Result<std::vector<repoworker::RealmRemovalRecord>> pending =
            runtime->store.PendingConfirmed();
        if (!pending) return pending.error();
        base::Error failed =
            attemptEachRemoval(ctx, config.Activation, pending->size(), [&](std::size_t i) {
              const repoworker::RealmRemovalRecord& record = (*pending)[i];
              base::Error e = runtime->executor.Execute(ctx, record);
              // The operation id is added to each failure so that the removals can be told apart
              // once their errors are joined.
              return e ? base::Wrapf(e, "realm removal {0}: {1}", record.operation_id) : e;
            });
        if (failed) return failed;
        // Set only when no removal failed: with three pending and one failure the caller gets the
        // error, not a count of two.
        count = static_cast<std::int64_t>(pending->size());
        return {};
      },
      config.Activation);
  if (err) return base::Fail(err);
  return count;
}

int runAdmittedOperation(const std::vector<std::string>& args, std::ostream& out,
                         std::ostream& err) {
  const operationArgs parsed = splitConfig(args);
  // The emptiness test also guards the call to front() below.
  if (!base::IsAbsolute(parsed.config_path) || parsed.rest.empty()) {
    err << kOperationUsage;
    err.flush();
    return base::kExitUsage;
  }
  const std::string& verb = parsed.rest.front();
  if (verb == "inspect") {
    // The verb is dropped, so runInspect sees only its flags, such as {"--operation-id", "X"}.
    return runInspect(parsed.config_path,
                      std::vector<std::string>(parsed.rest.begin() + 1, parsed.rest.end()), out,
                      err);
  }
  if (verb != "recover" || parsed.rest.size() != 1) return base::kExitUsage;
  return runRecover(parsed.config_path, out, err);
}

int RunOperation(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const operationArgs parsed = splitConfig(args);
  // Only an exact recover enters the gate. An inspect does not pass through it, and malformed
  // arguments are refused without the configuration being loaded.
  if (base::IsAbsolute(parsed.config_path) && parsed.rest == std::vector<std::string>{"recover"}) {
    // The unsplit arguments are passed on, because runAdmittedOperation splits them again itself.
    return runConfiguredCapacityWriter(parsed.config_path, err,
                                       [&] { return runAdmittedOperation(args, out, err); });
  }
  return runAdmittedOperation(args, out, err);
}

}  // namespace torvex::servertool
