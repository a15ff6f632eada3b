// Storage reservations: an operation that announced its content size holds a
// claim on free space until it is released or lapses, and every other
// operation may reserve only what is left.
//
// One file `<operation_id>.json` per reservation under Root. The ledger takes
// no file lock: processes sharing a Root run one at a time under
// `.worker.lock`; within a process every operation holds the ledger's mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "pkg/repoworker/capacity.hpp"

namespace torvex::repoworker {

// "storage reservation is unavailable": the one error that means too little
// space (or, for Ensure, no reservation to renew).
extern const base::Error ErrReservationUnavailable;
// "storage reservation ledger is incomplete"
extern const base::Error ErrReservationLedgerIncomplete;
// "reservation operation ID must be UUID"
extern const base::Error ErrReservationOperationID;
// "invalid storage reservation"
extern const base::Error ErrInvalidReservation;
// "invalid storage reservation expiry"
extern const base::Error ErrInvalidReservationExpiry;

// A reservation lives this long from its last Reserve or Ensure unless the
// ledger's TTL says otherwise.
inline constexpr base::Duration kDefaultReservationTTL = std::chrono::hours(24);

// The file of one reservation (no schema member).
struct ReservationRecord {
  std::string operation_id;         // equals the file's base name
  std::int64_t content_bytes = 0;   // as announced
  std::int64_t required_bytes = 0;  // what the checker required at the last write
  std::string expires_at;           // RFC 3339, UTC

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("operation_id", &ReservationRecord::operation_id),
                      Member("content_bytes", &ReservationRecord::content_bytes),
                      Member("required_bytes", &ReservationRecord::required_bytes),
                      Member("expires_at", &ReservationRecord::expires_at)};
  }
};

// What Reserve answers; on a shortage the two counts are set and the expiry
// is the zero time.
struct ReservedSpace {
  std::int64_t available = 0;  // free space left after the other live reservations
  std::int64_t required = 0;   // what this reservation claims
  base::Time expires_at;
};

class ReservationLedger {
 public:
  virtual ~ReservationLedger() = default;

  // Claims space for the operation's content, replacing its earlier claim.
  // Too little space: the counts and ErrReservationUnavailable, nothing
  // written. Any other failure: zeros and the error.
  virtual std::pair<ReservedSpace, base::Error> Reserve(const base::Context& ctx,
                                                        std::string_view operation_id,
                                                        std::int64_t content_bytes,
                                                        base::Time now) = 0;

  // Renews the operation's existing reservation against the present free
  // space; no reservation, or too little space, is ErrReservationUnavailable.
  virtual base::Error Ensure(const base::Context& ctx, std::string_view operation_id,
                             base::Time now) = 0;

  // Drops the operation's reservation; none is no error.
  virtual base::Error Release(std::string_view operation_id) = 0;
};

class FileReservationLedger final : public ReservationLedger {
 public:
  std::pair<ReservedSpace, base::Error> Reserve(const base::Context& ctx,
                                                std::string_view operation_id,
                                                std::int64_t content_bytes,
                                                base::Time now) override;
  base::Error Ensure(const base::Context& ctx, std::string_view operation_id,
                     base::Time now) override;
  base::Error Release(std::string_view operation_id) override;

  std::string Root;                                 // absolute; created (0700) by every operation
  std::shared_ptr<const CapacityChecker> Capacity;  // required
  base::Duration TTL{};                             // zero or negative: kDefaultReservationTTL

 private:
  struct Live {
    std::string operation_id;
    std::int64_t required_bytes = 0;
  };

  base::Error validate() const;
  base::Result<ReservationRecord> loadLocked(const std::string& operation_id) const;
  base::Result<std::vector<Live>> liveLocked(base::Time now, std::string_view skip) const;
  base::Error saveLocked(const ReservationRecord& record) const;
  base::Time expiry(base::Time now) const;

  std::mutex mu_;
};

}  // namespace torvex::repoworker
