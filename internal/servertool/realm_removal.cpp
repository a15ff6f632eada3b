/*
 * Takes a realm removal from request to completion in two calls. Request stores the operation with
 * a snapshot of the realm's scope; Confirm compares that with a new snapshot, passes the code to
 * the store and runs Execute. A record already past confirmation goes straight to Execute, so
 * calling Confirm again resumes a removal that stopped partway.
 */
#include "internal/servertool/realm_removal.hpp"

#include <algorithm>

#include "base/quote.hpp"

namespace torvex::servertool {

namespace rw = repoworker;

// Takes copies, so sorting leaves the callers' lists alone. Order is ignored but duplicates count:
// {a, b} equals {b, a}, while {a, a} differs from {a, b}.
bool sameRealmRemovalIDs(std::vector<std::string> a, std::vector<std::string> b) {
  if (a.size() != b.size()) return false;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

bool sameRealmRemovalScope(const rw::RealmRemovalScope& a, const rw::RealmRemovalScope& b) {
  return sameRealmRemovalIDs(a.ClientIDs, b.ClientIDs) &&
         sameRealmRemovalIDs(a.OwnedRepoIDs, b.OwnedRepoIDs) &&
         sameRealmRemovalIDs(a.ForeignGrantRepoIDs, b.ForeignGrantRepoIDs);
}

base::Result<rw::RealmRemovalScope> realmRemovalCoordinator::snapshot(
    const std::string& realm_id) const {
  if (!SnapshotScope || !ActiveClients) {
    return base::Fail(base::Error::New("realm removal scope services are unavailable"));
  }
  base::Result<rw::RealmRemovalScope> scope = SnapshotScope(realm_id);
  if (!scope) return base::Fail(scope.error());
  base::Result<std::vector<std::string>> clients = ActiveClients(realm_id);
  if (!clients) return base::Fail(clients.error());
  // Replaces any client list that SnapshotScope filled in, so ActiveClients alone decides it.
  scope->ClientIDs = *clients;
  for (std::vector<std::string>* list :
       {&scope->ClientIDs, &scope->OwnedRepoIDs, &scope->ForeignGrantRepoIDs}) {
    std::sort(list->begin(), list->end());
  }
  return scope;
}

base::Result<rw::RealmRemovalRecord> realmRemovalCoordinator::Request(
    const base::Context& ctx, const rw::Session& session, std::string_view operation_id,
    const rw::RealmRemovalRequest& request) const {
  if (base::Error err = ctx.err()) return base::Fail(err);
  // The realm is the session's own; the request has no say in which realm is removed.
  base::Result<rw::RealmRemovalScope> scope = snapshot(session.RealmID);
  if (!scope) return base::Fail(scope.error());
  base::Result<rw::RealmRemovalBegun> begun =
      Store.BeginOperation(operation_id, session.RealmID, *scope, request);
  if (!begun) return base::Fail(begun.error());
  return begun->record;
}

base::Result<std::pair<rw::RealmRemovalRecord, rw::RecoveryManifest>>
realmRemovalCoordinator::Confirm(const base::Context& ctx, const rw::Session& session,
                                 std::string_view operation_id, std::string_view code) const {
  if (base::Error err = ctx.err()) return base::Fail(err);
  base::Result<rw::RealmRemovalRecord> record = Store.Load(operation_id);
  if (!record) return base::Fail(record.error());
  // Checked before the state is looked at, so a session of another realm can neither confirm nor
  // resume the operation.
  if (record->realm_id != session.RealmID) {
    return base::Fail(base::Error::New("realm removal operation does not belong to authenticated realm"));
  }
  // Refers into record, so it must not be read after record is reassigned below.
  const std::string& state = record->state;
  if (state == rw::kRemovalAwaitingConfirmation) {
    // Compared only while confirmation is pending, since the deletions themselves change the scope
    // later. A client added since the request, for example, makes the lists differ and ends the
    // attempt before the store sees the code.
    base::Result<rw::RealmRemovalScope> now = snapshot(session.RealmID);
    if (!now) return base::Fail(now.error());
    if (!sameRealmRemovalScope(*now, record->scope)) {
      return base::Fail(base::Error::New("realm removal scope changed; start a new request"));
    }
    record = Store.Confirm(operation_id, code);
    if (!record) return base::Fail(record.error());
  } else if (state != rw::kRemovalDeleting && state != rw::kRemovalRecoveryReady &&
             state != rw::kRemovalRevokeAllClients && state != rw::kRemovalCompleted) {
    return base::Fail(base::Errorf("realm removal cannot resume from state {}", base::quote(state)));
  }
  if (!Execute) return base::Fail(base::Error::New("realm removal executor is unavailable"));
  if (base::Error err = Execute(ctx, *record)) return base::Fail(err);
  // Execute cannot change this copy, so the record is read again to return the state it reached.
  record = Store.Load(operation_id);
  if (!record) return base::Fail(record.error());
  // The executor's recovery step writes the manifest, so it is loaded only after Execute has
  // succeeded.
  base::Result<rw::RecoveryManifest> manifest = Manifests.Load(operation_id);
  if (!manifest) return base::Fail(manifest.error());
  return std::pair{*record, *manifest};
}

}  // namespace torvex::servertool
