/*
 * Carries a confirmed removal through its stored states, doing the work of each state before
 * advancing to the next. The state checks in Execute follow one another, so a single call can go
 * from deletion to completion, and a later call enters at the state where an earlier one stopped.
 * Work whose transition was not stored runs again, so every step has to tolerate a repeat.
 */
#include "internal/servertool/realm_removal_executor.hpp"

#include "base/uuid.hpp"

namespace torvex::servertool {

namespace rw = repoworker;

const base::Error ErrRealmRemovalExecutorIncomplete =
    base::Error::New("realm removal executor is incomplete");
const base::Error ErrDataErasureJournalUnavailable =
    base::Error::New("data erasure journal is unavailable");

// The same pair gives the same id each time: "op1" and "r1" hash "op1:r1:delete". With a changed
// format, a resumed removal would no longer find deletions made under the old ids.
std::string realmRemovalDeletionID(std::string_view operation_id, std::string_view repo_id) {
  std::string name;
  // The 8 is two colons plus the six letters of "delete".
  name.reserve(operation_id.size() + repo_id.size() + 8);
  name.append(operation_id).append(":").append(repo_id).append(":delete");
  return base::NewSha1Uuid(base::kNamespaceOid, name).to_string();
}

base::Error realmRemovalExecutor::Execute(const base::Context& ctx,
                                          rw::RealmRemovalRecord record) const {
  if (!Backend || !Recovery || !Publisher || !Activation) return ErrRealmRemovalExecutorIncomplete;
  const std::string& op = record.operation_id;
  const std::string& realm = record.realm_id;

  // The fence goes up first so that no ticket of the realm's clients runs
  // while anything below changes; a completed removal keeps its fence as is.
  if (record.state != rw::kRemovalCompleted) {
    if (base::Error err = Activation->FenceRealmRemoval(realm, op, record.scope.ClientIDs)) {
      return err;
    }
  }
  // Runs in every state, so a resumed removal calls Accept again. The journal holds the request
  // before any deletion starts.
  if (record.request.erasure_requested) {
    if (!Erasure) return ErrDataErasureJournalUnavailable;
    if (base::Error err = Erasure->Accept(record, ErasureMaxDays)) return err;
  }

  // Each step is made under the store's own transition, which a rerun finds
  // already made.
  auto advance = [&](std::string_view from, std::string_view to) -> base::Error {
    base::Result<rw::RealmRemovalRecord> advanced = Store.Advance(op, from, to);
    if (!advanced) return advanced.error();
    // Updated only once the store has advanced, so that the next state check in this call matches.
    record.state = std::string(to);
    return {};
  };

  if (record.state == rw::kRemovalDeleting) {
    for (const std::string& repo_id : record.scope.OwnedRepoIDs) {
      base::Result<base::Time> deleted =
          Backend->Delete(ctx, realmRemovalDeletionID(op, repo_id), realm, repo_id);
      if (!deleted) return deleted.error();
    }
    // Must follow the loop, because it looks up the archives those deletions left. If it fails,
    // the state stays at deleting and a rerun repeats the deletions under the same ids.
    if (base::Error err = Recovery->Prepare(record)) return err;
    if (base::Error err = advance(rw::kRemovalDeleting, rw::kRemovalRecoveryReady)) return err;
  }
  if (record.state == rw::kRemovalRecoveryReady) {
    if (base::Error err =
            Publisher->WithdrawRealmGrants(ctx, realm, record.scope.ForeignGrantRepoIDs)) {
      return err;
    }
    if (base::Error err = advance(rw::kRemovalRecoveryReady, rw::kRemovalRevokeAllClients)) {
      return err;
    }
  }
  if (record.state == rw::kRemovalRevokeAllClients) {
    base::Result<std::vector<std::string>> revoked = Activation->RevokeRealmRemoval(
        ctx, realm, op, record.scope.ClientIDs, kRealmRemovalRevokeReason);
    if (!revoked) return revoked.error();
    if (GUIBlobs) {
      if (base::Error err = GUIBlobs->DeleteRealm(realm)) return err;
    }
    if (record.request.erasure_requested) {
      if (PublicShares) {
        if (base::Result<std::int64_t> count = PublicShares->DeleteRealm(realm); !count) {
          return count.error();
        }
      }
      // Erasure was checked above under the same condition. The mark comes last, after the GUI
      // state and public shares are gone.
      if (base::Error err = Erasure->MarkActiveDataDeleted(op)) return err;
    }
    return advance(rw::kRemovalRevokeAllClients, rw::kRemovalCompleted);
  }
  // Reached when no state above matched, as with a completed record.
  return {};
}

}  // namespace torvex::servertool
