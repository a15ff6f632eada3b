/*
 * Derives the ledger keys of uploads and downloads and runs an inner ledger's operations one at a
 * time across processes. Reserve, Ensure and Release all pass through locked(), which checks the
 * set-up, creates the root and holds the file lock while the inner call runs.
 */
#include "internal/whaleworker/reservations.hpp"

#include "base/path.hpp"
#include "base/uuid.hpp"
#include "internal/durable/dirs.hpp"
#include "pkg/repoworker/lock_unix.hpp"

namespace torvex::whaleworker {

// The same id gives the same key every time, so later calls find the reservation without a stored
// mapping.
std::string PutReservationID(std::string_view generation_id) {
  return base::NewSha1Uuid(base::kNamespaceOid,
                           std::string("torvex.vadir-put:") + std::string(generation_id))
      .to_string();
}

std::string GetReservationID(std::string_view transfer_id) {
  return base::NewSha1Uuid(base::kNamespaceOid,
                           std::string("torvex.vadir-get:") + std::string(transfer_id))
      .to_string();
}

base::Error LockedLedger::locked(const std::function<base::Error()>& fn) const {
  if (!base::IsAbsolute(root_) || !inner_) return repoworker::ErrReservationLedgerIncomplete;
  // The lock file lies inside the root, so the directory has to exist first.
  if (base::Error err = durable::MkdirAll(root_, 0700)) return err;
  return repoworker::WithFileLock(base::JoinPath(root_, kLedgerLock), fn);
}

std::pair<repoworker::ReservedSpace, base::Error> LockedLedger::Reserve(
    const base::Context& ctx, std::string_view operation_id, std::int64_t content_bytes,
    base::Time now) {
  repoworker::ReservedSpace space;
  base::Error inner_err;
  // The callback reports success even when the inner call failed, so lock_err means the lock
  // alone, and an inner error still reaches the caller together with the space figures.
  base::Error lock_err = locked([&]() -> base::Error {
    std::tie(space, inner_err) = inner_->Reserve(ctx, operation_id, content_bytes, now);
    return {};
  });
  if (lock_err) return {{}, lock_err};
  return {space, inner_err};
}

base::Error LockedLedger::Ensure(const base::Context& ctx, std::string_view operation_id,
                                 base::Time now) {
  return locked([&] { return inner_->Ensure(ctx, operation_id, now); });
}

base::Error LockedLedger::Release(std::string_view operation_id) {
  return locked([&] { return inner_->Release(operation_id); });
}

}  // namespace torvex::whaleworker
