/*
 * Forwards both calls to the store and drops the record a success carries, so the caller learns
 * only the outcome: an empty error, or the store's own error passed on.
 */
#include "internal/servertool/data_erasure_journal.hpp"

namespace torvex::servertool {

base::Error dataErasureJournal::Accept(const repoworker::RealmRemovalRecord& record,
                                       std::int64_t max_days) const {
  base::Result<repoworker::DataErasureRecord> accepted = Store.Accept(record, max_days);
  return accepted ? base::Error() : accepted.error();
}

base::Error dataErasureJournal::MarkActiveDataDeleted(std::string_view operation_id) const {
  base::Result<repoworker::DataErasureRecord> marked = Store.MarkActiveDataDeleted(operation_id);
  return marked ? base::Error() : marked.error();
}

}  // namespace torvex::servertool
