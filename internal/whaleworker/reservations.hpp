// Storage reservations of large-file transfers. Uploads and downloads share
// one ledger, each kind under its own keys so that a client-chosen id of one
// kind never names a reservation of the other; every ledger call holds a
// file lock in the ledger's root, so that concurrent worker processes cannot
// both take the last free space.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/repoworker/reservation.hpp"

namespace torvex::whaleworker {

// The ledger key of an upload's generation and of a download's transfer:
// name-based UUIDs (SHA-1, OID namespace) of a per-kind prefix and the id.
std::string PutReservationID(std::string_view generation_id);
std::string GetReservationID(std::string_view transfer_id);

inline constexpr std::string_view kLedgerLock = ".ledger.lock";

// A ledger whose every operation runs under `<Root>/.ledger.lock`; the lock
// is the innermost of every path that calls it.
class LockedLedger final : public repoworker::ReservationLedger {
 public:
  LockedLedger(std::string root, std::shared_ptr<repoworker::ReservationLedger> inner)
      : root_(std::move(root)), inner_(std::move(inner)) {}

  std::pair<repoworker::ReservedSpace, base::Error> Reserve(const base::Context& ctx,
                                                            std::string_view operation_id,
                                                            std::int64_t content_bytes,
                                                            base::Time now) override;
  base::Error Ensure(const base::Context& ctx, std::string_view operation_id,
                     base::Time now) override;
  base::Error Release(std::string_view operation_id) override;

 private:
  base::Error locked(const std::function<base::Error()>& fn) const;
  std::string root_;
  std::shared_ptr<repoworker::ReservationLedger> inner_;
};

}  // namespace torvex::whaleworker
