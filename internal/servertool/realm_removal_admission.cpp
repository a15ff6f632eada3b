/*
 * Decides whether a session's ticket may run from its realm's removal fence: without a fence every
 * ticket passes, with one only two kinds do, and a missing reader or failed lookup refuses the
 * ticket.
 */
#include "internal/servertool/realm_removal_admission.hpp"

namespace torvex::servertool {

namespace v1 = control::v1;

const base::Error ErrRealmRemovalAdmissionUnavailable =
    base::Error::New("realm removal admission service is unavailable");
const base::Error ErrRealmBeingRemoved = base::Error::New("authenticated realm is being removed");

base::Error realmRemovalAdmission::Admit(const repoworker::Session& session,
                                         const v1::Ticket& ticket) const {
  if (!Fences) return ErrRealmRemovalAdmissionUnavailable;
  auto [fence, found, err] = Fences->RealmRemovalFenceForRealm(session.RealmID);
  if (err) return err;
  if (!found) return {};
  // Both parts must match, so a confirmation of some other operation is refused.
  if (ticket.type == v1::kRealmRemoveConfirm && ticket.operation_id == fence.operation_id) {
    return {};
  }
  if (ticket.type == v1::kResolveOwnerLabels) return {};
  return ErrRealmBeingRemoved;
}

}  // namespace torvex::servertool
