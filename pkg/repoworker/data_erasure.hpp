// Data erasure requests: one record per realm removal that asked for its
// data to be erased, with the progress of the erasure and the date by which
// the operator must complete it. Every writer of the store's files holds
// <Root>/.data-erasure.lock while it loads, changes and writes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "base/duration.hpp"
#include "pkg/repoworker/data_erasure_mail.hpp"
#include "pkg/repoworker/realm_removal.hpp"

namespace torvex::repoworker {

inline constexpr std::string_view kDataErasureSchema = "torvex.data-erasure-request/v1";

inline constexpr std::string_view kErasureRequested = "requested";
inline constexpr std::string_view kErasureAwaitingBackupRetention = "awaiting_backup_retention";
inline constexpr std::string_view kErasureCompleted = "completed";
inline constexpr std::string_view kErasurePartiallyRetained = "partially_retained";

// <Root>/<operation_id>.json
struct DataErasureRecord {
  std::string schema;
  std::string operation_id;
  std::string realm_id;
  std::string notification_email;
  std::string state;
  base::Time requested_at;
  std::optional<base::Time> active_data_deleted_at;
  base::Time completion_due_at;
  std::optional<base::Time> completed_at;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using R = DataErasureRecord;
    return std::tuple{Member("schema", &R::schema),
                      Member("operation_id", &R::operation_id),
                      Member("realm_id", &R::realm_id),
                      Member("notification_email", &R::notification_email, kOmitEmpty),
                      Member("state", &R::state),
                      Member("requested_at", &R::requested_at),
                      Member("active_data_deleted_at", &R::active_data_deleted_at, kOmitEmpty),
                      Member("completion_due_at", &R::completion_due_at),
                      Member("completed_at", &R::completed_at, kOmitEmpty)};
  }
  friend bool operator==(const DataErasureRecord&, const DataErasureRecord&) = default;
};

// The rules of a stored record for `operation_id`: "data erasure record is
// invalid" when one fails.
base::Error validateDataErasureRecord(const DataErasureRecord& record,
                                      std::string_view operation_id);

struct DataErasureStore {
  std::string Root;                  // absolute
  std::function<base::Time()> Now;   // empty: the system clock

  // Creates the request of a confirmed removal that asked for erasure, or
  // returns the stored one when it has the same realm and times (whatever
  // its state now).
  [[nodiscard]] base::Result<DataErasureRecord> Accept(const RealmRemovalRecord& removal,
                                                       std::int64_t window_days) const;
  // "requested" becomes "awaiting_backup_retention"; later states stay.
  [[nodiscard]] base::Result<DataErasureRecord> MarkActiveDataDeleted(
      std::string_view operation_id) const;

  // The operator declares the erasure finished: "awaiting_backup_retention"
  // becomes "completed" (or "partially_retained") and the notice is queued.
  // Run again, it finishes a run that stopped between the two writes.
  [[nodiscard]] base::Result<DataErasureRecord> Complete(std::string_view operation_id,
                                                         bool partially_retained) const;
  // The first pending notice in name order, now "sending" under a fresh
  // attempt; a "sending" one older than `stale` is taken back first.
  // ErrNotExist when there is none.
  [[nodiscard]] base::Result<DataErasureMailJob> ClaimPendingMail(base::Duration stale) const;
  // The outcome of that attempt. The job is written before the request's
  // address is scrubbed, so a crash between leaves a finished job whose
  // scrub the next claim completes.
  [[nodiscard]] base::Error markMail(std::string_view operation_id, std::string_view attempt_id,
                                     std::string_view reason, bool permanent, bool queued) const;

  // Under the store's lock: load, change, write back.
  [[nodiscard]] base::Result<DataErasureRecord> update(
      std::string_view operation_id,
      const std::function<base::Error(DataErasureRecord&)>& change) const;
  // The valid record; a read error (a missing file included) unchanged.
  [[nodiscard]] base::Result<DataErasureRecord> load(std::string_view operation_id) const;
  [[nodiscard]] base::Time now() const;

 private:
  [[nodiscard]] std::string mailPath(std::string_view operation_id) const;
  [[nodiscard]] base::Result<DataErasureMailJob> loadMail(const std::string& path) const;
  // Caller holds the lock: the request loses its notification address.
  [[nodiscard]] base::Error scrubNotification(std::string_view operation_id) const;
  [[nodiscard]] base::Error saveRecord(const DataErasureRecord& record) const;
  [[nodiscard]] std::string lockFile() const;
};

}  // namespace torvex::repoworker
