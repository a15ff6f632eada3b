// Fencing a realm under removal and revoking every client the fence froze.
#include <algorithm>

#include "base/path.hpp"
#include "pkg/activation/manager.hpp"
#include "pkg/activation/sessions.hpp"

namespace torvex::activation {

namespace {

// There is one file per realm, named by its ID, so a realm can have at most one fence.
std::string FencePath(const std::string& root, std::string_view realm_id) {
  return base::JoinPath(base::JoinPath(root, "realm-removal-fences"),
                        std::string(realm_id) + ".json");
}

}  // namespace

// Compares a realm's records with the clients a removal was approved for. An empty revoke_reason
// means the fence is just being set up, when no listed client may be in revocation yet; otherwise
// it is the reason that such a client must carry.
base::Error validateRealmRemovalRecords(const std::vector<Record>& records,
                                        std::string_view realm_id,
                                        const std::vector<std::string>& expected,
                                        std::string_view revoke_reason) {
  // Runs parallel to expected, so that listed clients without a record can be found at the end.
  std::vector<bool> seen(expected.size(), false);
  for (const Record& r : records) {
    if (r.realm_id != realm_id) continue;
    auto it = std::find(expected.begin(), expected.end(), r.client_id);
    if (it == expected.end()) {
      // An unlisted client that is staged, active or being revoked means the realm changed after
      // the list was made. Expired and revoked ones no longer matter and are passed over.
      if (r.state == kStateStaged || r.state == kStateActive || r.state == kStateRevoking) {
        return base::Error::New("realm removal credential snapshot changed");
      }
      continue;
    }
    seen[static_cast<std::size_t>(it - expected.begin())] = true;
    if (r.state == kStateStaged || r.state == kStateActive || r.state == kStateExpired ||
        r.state == kStateRevoked) {
      continue;
    }
    if (r.state == kStateRevoking) {
      if (revoke_reason.empty()) {
        return base::Errorf("realm removal client {} is already being revoked", r.client_id);
      }
      // The same reason marks an interrupted run of this removal, which may continue; a different
      // one belongs to another revocation.
      if (r.revoke_reason != revoke_reason) {
        return base::Errorf("realm removal client {} has conflicting revoke reason", r.client_id);
      }
      continue;
    }
    return base::Errorf("realm removal client {} is not revocable", r.client_id);
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (!seen[i]) return base::Errorf("realm removal client {} is missing", expected[i]);
  }
  return {};
}

// The lookup of an existing fence, the check of the records and the write share one hold of the
// store lock, so no other holder of the lock can alter the records in between.
base::Error Manager::FenceRealmRemoval(std::string_view realm_id, std::string_view operation_id,
                                       const std::vector<std::string>& client_ids) const {
  base::Result<std::vector<std::string>> ids =
      validateRealmRemovalFenceIDs(realm_id, operation_id, client_ids);
  if (!ids) return ids.error();
  return withStoreLock([&]() -> base::Error {
    base::Result<RealmRemovalFence> existing = loadRealmRemovalFence(realm_id);
    if (existing) {
      // Repeating the same request succeeds without writing, which keeps the original created_at.
      // The comparison uses the validated IDs.
      if (existing->operation_id == operation_id && existing->client_ids == *ids) return {};
      return base::Error::New("realm removal conflicts with existing admission fence");
    }
    // Just a missing file means there is no fence. After any other load error, going on would
    // overwrite a fence that could not be read.
    if (!existing.error().is(base::ErrNotExist)) return existing.error();
    base::Result<std::vector<Record>> records = recordsLocked();
    if (!records) return records.error();
    if (base::Error err = validateRealmRemovalRecords(*records, realm_id, *ids, "")) return err;
    RealmRemovalFence fence{.schema = std::string(kFenceSchema),
                            .operation_id = std::string(operation_id),
                            .realm_id = std::string(realm_id),
                            .client_ids = *ids,
                            .created_at = now()};
    return atomicWriteJSON(FencePath(config_.Root, realm_id), fence, 0600);
  });
}

// Works in two steps. Under the lock it marks the fenced clients as revoking and renders access
// again; after the lock is released, revokeMarked completes the revocation. A call that fails
// partway can be repeated with the same arguments.
base::Result<std::vector<std::string>> Manager::RevokeRealmRemoval(
    const base::Context& ctx, std::string_view realm_id, std::string_view operation_id,
    const std::vector<std::string>& client_ids, std::string_view reason_text) const {
  base::Result<std::vector<std::string>> ids =
      validateRealmRemovalFenceIDs(realm_id, operation_id, client_ids);
  if (!ids) return base::Fail(ids.error());
  base::Result<std::string> reason = validateRevokeReason(reason_text);
  if (!reason) return base::Fail(reason.error());
  std::vector<std::string> targets;
  base::Error err = withStoreLock([&]() -> base::Error {
    base::Result<RealmRemovalFence> fence = loadRealmRemovalFence(realm_id);
    if (!fence) return fence.error();
    if (fence->operation_id != operation_id || fence->client_ids != *ids) {
      return base::Error::New("realm removal admission fence does not match operation");
    }
    base::Result<std::vector<Record>> records = recordsLocked();
    if (!records) return records.error();
    if (base::Error e = validateRealmRemovalRecords(*records, realm_id, *ids, *reason)) return e;
    for (Record& r : *records) {
      // Clients that are already expired or revoked are skipped, so a repeated call returns just
      // the ones it still had to finish.
      if (r.realm_id != realm_id ||
          std::find(ids->begin(), ids->end(), r.client_id) == ids->end() ||
          r.state == kStateExpired || r.state == kStateRevoked) {
        continue;
      }
      // A client left in revoking by an earlier run keeps its first revoked_at, but still becomes
      // a target below.
      if (r.state == kStateStaged || r.state == kStateActive) {
        r.state = std::string(kStateRevoking);
        r.revoked_at = now();
        r.revoke_reason = *reason;
        if (base::Error e = atomicWriteJSON(recordPath(r.operation_id), r, 0600)) return e;
      }
      targets.push_back(r.client_id);
    }
    // Uses the records as changed in memory above. If rendering fails, the marks are already
    // stored and revokeMarked is not reached; the next call picks them up.
    return renderAccessFrom(*records);
  });
  if (err) return base::Fail(err);
  return revokeMarked(ctx, targets, *reason);
}

}  // namespace torvex::activation
