/*
 * Removes the demo realms whose time is up, one recorded removal for each, and then prunes old
 * demo records. The command handler takes the worker lock, the pass over the realms runs inside
 * the service working copy, and one call per realm does the removal. The removal record, filed
 * under an id derived from the realm id, is the state that passes share: a later pass finds it and
 * resumes the removal or skips a completed one. Pruning starts only after the whole pass has
 * succeeded.
 */
#include "internal/servertool/admin_demo_reap.hpp"

#include <algorithm>
#include <chrono>

#include "base/path.hpp"
#include "base/sysexits.hpp"
#include "base/uuid.hpp"
#include "internal/servertool/access.hpp"
#include "internal/servertool/admin.hpp"
#include "internal/servertool/admin_commands.hpp"
#include "internal/servertool/service_wc.hpp"
#include "pkg/repoworker/lock_unix.hpp"

namespace torvex::servertool {

namespace rw = repoworker;

const base::Error ErrNoDemoSection = base::Error::New("this server has no demo section");

namespace {

// One deadline for all the realms of a pass together, not for each; it starts before the worker
// lock is asked for.
constexpr auto kDemoReapBudget = std::chrono::seconds(600);

}  // namespace

// The id is a name-based SHA-1 UUID, so the same realm id gives the same operation id in any
// process, with nothing stored to remember it. A changed prefix or namespace would miss the
// records of removals already begun and start second ones.
std::string demoRealmOperationID(std::string_view realm_id) {
  std::string name = "torvex-demo-realm-expiry:";
  name.append(realm_id);
  return base::NewSha1Uuid(base::kNamespaceOid, name).to_string();
}

base::Result<bool> reapDemoRealm(const base::Context& ctx, const std::string& realm_id,
                                 const realmRemovalRuntime& runtime) {
  const std::string operation_id = demoRealmOperationID(realm_id);
  base::Result<rw::RealmRemovalRecord> record = runtime.store.Load(operation_id);
  if (record && record->state == rw::kRemovalCompleted) return false;
  if (!record) {
    // Only a missing record may start a new removal. A record that exists but fails to load ends
    // the call, or it would be taken for none.
    if (!record.error().is(base::ErrNotExist)) return base::Fail(record.error());
    // The scope is gathered only when a removal begins. A resumed one executes from the loaded
    // record, as a new snapshot would show a realm already partly removed.
    base::Result<rw::RealmRemovalScope> scope = runtime.publisher->SnapshotRealmScope(realm_id);
    if (!scope) return base::Fail(scope.error());
    base::Result<std::vector<std::string>> clients = runtime.manager->ActiveClientsInRealm(realm_id);
    if (!clients) return base::Fail(clients.error());
    scope->ClientIDs = *std::move(clients);
    // Sorted so that the recorded scope does not depend on the order in which its sources listed
    // the ids.
    std::sort(scope->ClientIDs.begin(), scope->ClientIDs.end());
    std::sort(scope->OwnedRepoIDs.begin(), scope->OwnedRepoIDs.end());
    std::sort(scope->ForeignGrantRepoIDs.begin(), scope->ForeignGrantRepoIDs.end());
    record = runtime.store.BeginPolicyRemoval(operation_id, realm_id, *scope);
    if (!record) return base::Fail(record.error());
  }
  if (base::Error err = runtime.executor.Execute(ctx, *record)) return base::Fail(err);
  if (runtime.channels) {
    base::Result<std::int64_t> deleted = runtime.channels->DeleteRealm(realm_id);
    if (!deleted) return base::Fail(deleted.error());
  }
  return true;
}

base::Result<demoReapResult> reapExpiredDemoRealms(const base::Context& ctx,
                                                   const serverconfig::DemoPolicy& policy,
                                                   base::Time now,
                                                   const realmRemovalRuntime& runtime,
                                                   const activation::Config& activation) {
  if (!policy.Enabled) return base::Fail(ErrNoDemoSection);
  base::Result<std::map<std::string, base::Time>> activations = runtime.manager->RealmActivations();
  if (!activations) return base::Fail(activations.error());
  demoReapResult result;
  for (const auto& [realm_id, activated_at] : *activations) {
    if (policy.Expired(activated_at, now)) result.expired_realms.push_back(realm_id);
  }
  std::sort(result.expired_realms.begin(), result.expired_realms.end());
  // With nothing expired the pass ends before it enters the service working copy.
  if (result.expired_realms.empty()) return result;

  base::Error err = withServiceWorkingCopy(
      ctx,
      [&]() -> base::Error {
        const std::vector<std::string>& expired = result.expired_realms;
        return attemptEachRemoval(ctx, activation, expired.size(), [&](std::size_t i) {
          base::Result<bool> removed = reapDemoRealm(ctx, expired[i], runtime);
          if (!removed) return base::Wrapf(removed.error(), "demo realm {0}: {1}", expired[i]);
          // With realms a and b expired and a's removal already completed, expired_realms lists
          // both and removed_realms only b.
          if (*removed) result.removed_realms.push_back(expired[i]);
          return base::Error();
        });
      },
      activation);
  if (err) return base::Fail(err);
  return result;
}

int runAdminDemoReap(std::string_view config_path, const std::vector<std::string>& args,
                     std::ostream& out, std::ostream& err) {
  if (!args.empty()) {
    err << "usage: torvex-admin [-config path] demo reap\n";
    err.flush();
    return base::kExitUsage;
  }
  base::Result<OpenedFiles> opened = openFiles(config_path, kAdminDemoReapAccess);
  if (!opened) {
    return adminFail(err, "torvex-admin demo reap config", opened.error(), base::kExitConfig);
  }
  const serverconfig::Config& config = opened->Config;
  if (!config.Demo.Enabled) {
    return adminFail(err, "torvex-admin demo reap", ErrNoDemoSection, base::kExitConfig);
  }
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kDemoReapBudget);
  demoReapResult result;
  // The worker lock comes first and the service working copy inside it, the same nesting as the
  // lock maintenance commands use; the opposite order could deadlock with them. The callback can
  // return only an error, so the result leaves through the variable outside.
  base::Error reap_err = rw::WithFileLock(
      base::JoinPath(config.Repositories.ResultsRoot, ".worker.lock"),
      [&, &ctx = ctx]() -> base::Error {
        base::Result<realmRemovalRuntime> runtime = newRealmRemovalRuntime(config);
        if (!runtime) return runtime.error();
        base::Result<demoReapResult> reaped = reapExpiredDemoRealms(
            ctx, config.Demo, base::Clock::SystemNow(), *runtime, config.Activation);
        if (!reaped) return reaped.error();
        result = *std::move(reaped);
        return {};
      });
  cancel();
  if (reap_err) return adminFail(err, "torvex-admin demo reap", reap_err, base::kExitTempFail);
  // Runs after the worker lock is released. If it fails, the error is reported in place of the
  // result, though the realms stay removed.
  base::Result<int> pruned = opened->Store->PruneDemoRecords(config.Demo.RealmTTL,
                                                             onboarding::DemoRecordRetention);
  if (!pruned) {
    return adminFail(err, "torvex-admin demo reap prune", pruned.error(), base::kExitTempFail);
  }
  result.pruned_records = *pruned;
  return writeAdminResult(out, result);
}

}  // namespace torvex::servertool
