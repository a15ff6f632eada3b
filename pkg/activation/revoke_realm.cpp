/*
 * Revokes the clients of one realm in two phases. RevokeRealm marks the live records under the
 * store lock and rewrites the access files once for all of them; revokeMarked then signals the
 * sessions and finishes each client through Revoke. The marks on disk let a run that stopped
 * halfway be continued with the same reason.
 */
#include "base/uuid.hpp"
#include "pkg/activation/manager.hpp"
#include "pkg/activation/service_files.hpp"
#include "pkg/activation/sessions.hpp"

namespace torvex::activation {

base::Result<std::vector<std::string>> Manager::revokeMarked(
    const base::Context& ctx, const std::vector<std::string>& targets,
    const std::string& reason) const {
  // A loop of its own, so that each client is signalled before the first commit can delay or fail
  // the rest.
  for (const std::string& client : targets) {
    // A session that misses the signal still cannot start a new request:
    // its key already left authorized_keys.
    (void)signalSessionLeases(sessionRoot(), client, "");
  }
  std::vector<std::string> revoked;
  for (const std::string& client : targets) {
    base::Result<std::int64_t> done = Revoke(ctx, client, reason);
    // Stops at the first failure. Clients before it stay revoked; those after it stay marked for a
    // later run.
    if (!done) return base::Fail(base::Wrapf(done.error(), "revoke client {}: {}", client));
    revoked.push_back(client);
  }
  return revoked;
}

base::Result<std::vector<std::string>> Manager::RevokeRealm(const base::Context& ctx,
                                                            std::string_view realm_id,
                                                            std::string_view reason_text) const {
  base::Result<base::Uuid> realm = base::ParseUuid(realm_id);
  if (!realm) return base::Fail(base::Error::New("revoke realm_id must be a UUID"));
  // Records carry the canonical text; another spelling of the same id
  // must not match nothing and report the realm revoked.
  const std::string canonical = realm->to_string();
  base::Result<std::string> reason = validateRevokeReason(reason_text);
  if (!reason) return base::Fail(reason.error());
  std::vector<std::string> targets;
  base::Error err = withStoreLock([&]() -> base::Error {
    base::Result<std::vector<Record>> records = recordsLocked();
    if (!records) return records.error();
    for (Record& r : *records) {
      // Revoked records are left out whatever their reason, so a repeated run returns only the
      // clients it finished itself.
      if (r.realm_id != canonical || r.state == kStateRevoked) continue;
      if (r.state == kStateStaged || r.state == kStateActive) {
        r.state = std::string(kStateRevoking);
        r.revoked_at = now();
        r.revoke_reason = *reason;
        if (base::Error e = atomicWriteJSON(recordPath(r.operation_id), r, 0600)) return e;
      } else if (!(r.state == kStateRevoking && r.revoke_reason == *reason && r.revoked_at)) {
        return base::Errorf("client {} is not revocable from its current state", r.client_id);
      }
      // Also takes in clients that an earlier run with this reason left revoking.
      targets.push_back(r.client_id);
    }
    return renderAccessLocked();
  });
  if (err) return base::Fail(err);
  // Runs after the store lock is released, because Revoke takes that lock for each client.
  return revokeMarked(ctx, targets, *reason);
}

}  // namespace torvex::activation
