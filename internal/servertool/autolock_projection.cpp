/*
 * Answers a reservation request for one client from the state view, the lock index and
 * Subversion's path ownership. An observation fence is taken first and confirmed last, so a result
 * leaves here only if the confirmation reports no change. Between the two, the client's view is
 * authorized, access to the repository is checked, the lock projection is refreshed, and ownership
 * and owner realms are added. Authorization and fence errors fail the call, while unavailable
 * locks or ownership are noted inside the result.
 */
#include "internal/servertool/autolock_projection.hpp"

#include "base/path.hpp"
#include "internal/servertool/reservation_lock_index.hpp"
#include "internal/servertool/serving_state_access.hpp"
#include "internal/servertool/serving_state_storage.hpp"
#include "pkg/repoworker/passport_client.hpp"
#include "pkg/repoworker/path_ownership.hpp"
#include "pkg/repoworker/session.hpp"
#include "pkg/reservationprojection/store.hpp"

namespace torvex::servertool {
namespace {

using reservation::v1::Result;

// Entries are filled by position, so the order here must match the fields of SnapshotEntry;
// swapping two of the same type would still compile.
reservation::v1::Snapshot toResultSnapshot(const pathownership::Snapshot& s) {
  reservation::v1::Snapshot out;
  out.repository_uuid = s.RepositoryUUID;
  out.revision = s.Revision;
  for (const pathownership::Entry& e : s.Entries) {
    out.entries.push_back(reservation::v1::SnapshotEntry{e.Path, e.ID, e.CreatedRevision,
                                                         e.FirstCommitter, e.Kind,
                                                         e.OwnerRealmID});
  }
  return out;
}

// Subversion takes paths the v3 rules refuse (a backslash, say). Answering
// them would make every v3 answer and every batch page holding the
// repository fail the client's parse for good, so such a live reading
// turns unknown instead, naming the path.
bool unknownForUnservablePath(Result& result) {
  if (!result.reservations) return false;
  for (const reservation::v1::Reservation& r : *result.reservations) {
    if (reservation::v1::validRelativePath(r.path)) continue;
    // One bad path drops the whole list, along with its time and generation, so no partial reading
    // can pass for a complete one.
    result.unknown = true;
    result.stale = false;
    result.detail = "reservation path " + base::quote(r.path) + " cannot be served";
    result.reservations.reset();
    result.as_of = base::Time();
    result.generation.clear();
    return true;
  }
  return false;
}

}  // namespace

base::Result<Result> refreshAutolockProjection(const base::Context& ctx,
                                               const std::string& client_id,
                                               const std::string& projection_dir,
                                               const serverconfig::Config& config,
                                               const reservation::v1::Request& request) {
  // Must stay ahead of the reads below: the fence can vouch only for what is read after it was
  // taken.
  base::Result<ObservationConfirm> confirm = stateObservationFence(config.Activation.Root);
  if (!confirm) return base::Fail(confirm.error());
  // The view is asked for under the v2 schema name while the answer is v3, so the caller's request
  // is copied, not changed.
  reservation::v1::Request asked = request;
  asked.schema = "torvex.reservation/v2";
  base::Result<authorizedView> authorized =
      authorizedStateView(config.Activation.ServiceWorkingCopy, client_id, asked);
  if (!authorized) return base::Fail(authorized.error());
  const clientview::View& view = authorized->view;

  Result result;
  result.schema = "torvex.reservation/v3";
  result.repo_id = request.repo_id;
  // The answer for a deleted repository: an empty list, which says there are no reservations,
  // where an unset one would say nothing is known. It skips the access check and the Subversion
  // queries.
  result.reservations.emplace();
  result.repository_state = "deleted";
  if (!authorized->deleted) {
    repoworker::PassportReplacementAuthority authority;
    authority.ServiceWC = config.Activation.ServiceWorkingCopy;
    repoworker::Session session;
    session.ClientID = client_id;
    session.RealmID = view.realm_id;
    session.Repositories = view.repositories;
    // Comes before the projection store is opened, so a denied client causes no refresh and no
    // lock query.
    if (base::Error denied = authority.authorizeAccess(session, false, request.repo_id)) {
      return base::Fail(denied);
    }
    reservationprojection::Store store{projection_dir};
    const std::string repository = base::JoinPath(config.Repositories.Root, request.repo_id);
    // The query captures local variables by reference, so it must not be kept beyond this call.
    result = refreshReservationProjectionWith(store, request.repo_id, [&] {
      return queryLockIndex(ctx, config.Repositories.SVNAdminBinary, repository);
    });
    // The refresh replaced the whole result, including the schema and state set earlier, so both
    // are set again.
    result.schema = "torvex.reservation/v3";
    result.repository_state = "active";
    // The order matters: the path check runs only on a live reading and may itself turn it
    // unknown. In all three cases ownership is left out and the reason noted.
    if (result.stale || result.unknown || unknownForUnservablePath(result)) {
      result.ownership_detail = "live reservations unavailable";
    } else {
      repoworker::SVNPathOwners owners(config.Activation.SVNBinary, config.Repositories.Root,
                                       config.Activation.ServiceWorkingCopy, projection_dir);
      base::Result<pathownership::Snapshot> snapshot = owners.Snapshot(ctx, request.repo_id);
      if (snapshot) {
        // Ownership is tried on a copy. If validation refuses it, the result still holds its
        // reservations and gets the error text in place of the snapshot.
        Result checked = result;
        checked.path_ownership = toResultSnapshot(*snapshot);
        // A snapshot the v3 rules refuse counts as a failed one.
        if (base::Error broken = reservation::v1::validateOwnership(checked)) {
          result.ownership_detail = broken.text();
        } else {
          result.path_ownership = std::move(checked.path_ownership);
        }
      } else {
        result.ownership_detail = snapshot.error().text();
      }
      if (result.reservations) {
        for (reservation::v1::Reservation& r : *result.reservations) {
          // A holder whose client record cannot be read keeps its reservation without a realm
          // filled in here; the request does not fail. This also runs when the ownership snapshot
          // failed.
          if (base::Result<repoworker::passportClientIdentity> holder =
                  authority.client(r.owner_id)) {
            r.owner_realm_id = holder->realm_id;
          }
        }
      }
    }
  }
  result.view_generation = view.generation;
  result.view_generated_at = view.generated_at;
  // Confirms the fence after the last read; on an error the finished result is thrown away.
  if (base::Error changed = (*confirm)()) return base::Fail(changed);
  return result;
}

}  // namespace torvex::servertool
