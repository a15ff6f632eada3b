/*
 * Settles what became of an earlier attempt at a request, so that a repeat can be answered from
 * the ledger. prior looks the request up, checks that it describes the same upload and hands the
 * record to recover. recover turns an undecided record into COMMITTED or REJECTED by searching the
 * repository log, then writes it back to the ledger.
 */
#include "internal/mobileworker/appender.hpp"

#include "internal/mobileworker/errors.hpp"

namespace torvex::mobileworker {

const base::Error errIntentMismatch = base::Error::New("request_id reused with a different intent");

namespace {

bool SameIntent(const Record& stored, const Record& intent) {
  if (stored.client_id != intent.client_id || stored.repo_id != intent.repo_id ||
      stored.path != intent.path || stored.payload_hash != intent.payload_hash) {
    return false;
  }
  // Records written before the operation was kept are matched without it.
  if (stored.operation.empty()) return true;
  return stored.operation == intent.operation && stored.size == intent.size &&
         stored.file_count == intent.file_count;
}

}  // namespace

base::Result<std::optional<Record>> Appender::prior(const base::Context& ctx,
                                                    std::string_view client_id,
                                                    std::string_view request_id,
                                                    const std::string& repo_path,
                                                    const Record& intent) const {
  base::Result<std::optional<Record>> stored = Ledger.Lookup(request_id);
  if (!stored || !stored->has_value()) return stored;
  Record& record = **stored;
  Record wanted = intent;
  wanted.client_id = std::string(client_id);
  // The intent is compared before recover runs, so a reused id with other content never changes
  // the stored record.
  if (!SameIntent(record, wanted)) return base::Fail(errIntentMismatch);
  if (base::Error err = recover(ctx, repo_path, record)) return base::Fail(err);
  return stored;
}

base::Error Appender::recover(const base::Context& ctx, const std::string& repo_path,
                              Record& record) const {
  // Without the fence a rejection proves nothing; the log still decides.
  if (record.state == kStateRejected && !record.recovery_fenced) {
    // Changed in memory only: if the search then finds nothing, the ledger file still says
    // REJECTED.
    record.state = std::string(kStateCommitting);
  }
  if (record.state != kStateCommitting) return {};
  const auto* finder = dynamic_cast<const RequestFinder*>(Reader.get());
  if (finder == nullptr) return errOperationUncertain;
  base::Result<std::int64_t> found =
      finder->FindRequestRevision(ctx, repo_path, record.request_id, record.before_revision);
  if (!found) return found.error();
  std::int64_t revision = *found;
  // Zero means the request id is not in the log. A record with no_changes then counts as committed
  // at its before_revision (50 gives revision 50); a fenced record with changes is rejected.
  if (revision == 0) {
    if (!record.no_changes && !record.recovery_fenced) return errOperationUncertain;
    if (!record.no_changes) {
      record.state = std::string(kStateRejected);
      return Ledger.Put(record);
    }
    revision = record.before_revision;
  }
  record.state = std::string(kStateCommitted);
  record.revision = revision;
  record.final_path = record.path;
  return Ledger.Put(record);
}

}  // namespace torvex::mobileworker
