// The operator's settlement of an upload whose commit is uncertain.
#include <fcntl.h>
#include <unistd.h>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "internal/durable/syncdir_other.hpp"
#include "internal/mobileworker/appender.hpp"
#include "internal/mobileworker/errors.hpp"

namespace torvex::mobileworker {

namespace {

// The refusal text in Reconcile spells out this number, so the two change together.
constexpr std::size_t kMaxReasonBytes = 512;

// The length is counted in bytes, so a reason in multi-byte characters reaches the limit sooner.
bool singleLineReason(std::string_view reason) {
  return !base::IsBlank(reason) && reason.size() <= kMaxReasonBytes &&
         reason.find_first_of("\r\n") == std::string_view::npos;
}

// A new recovery-<request_id>-<random>.json, durable with its directory
// entry before the ledger changes.
base::Error writeAudit(const std::string& dir, std::string_view request_id,
                       const RecoveryAudit& audit) {
  base::Result<std::string> text = base::json::EncodeIndented(audit);
  if (!text) return text.error().wrap("encode recovery audit");
  text->push_back('\n');
  base::Result<TempFile> file =
      TempFile::Make(dir, "recovery-" + std::string(request_id) + "-", ".json");
  if (!file) return file.error().wrap("create recovery audit");
  if (base::Error err = base::WriteAll(file->fd().get(), *text)) {
    return err.wrap("write recovery audit");
  }
  if (::fsync(file->fd().get()) != 0) {
    return base::SystemError("fsync " + file->path(), errno);
  }
  if (base::Error err = file->fd().close()) return err.wrap("close recovery audit");
  // Kept only once the write, the fsync and the close have succeeded.
  file->keep();
  return durable::SyncDirectory(dir);
}

}  // namespace

// Settles the record by what the repository shows: a revision carrying the request means
// committed, and its absence means rejected if the operator allows a retry. A record already
// committed is returned as it stands, without an audit.
base::Result<Record> Appender::Reconcile(const base::Context& ctx, std::string_view request_id,
                                         bool allow_retry, std::string_view reason) const {
  if (!base::IsCanonicalUuid(request_id)) {
    return base::Fail(base::Error::New("canonical request UUID required"));
  }
  if (allow_retry && !singleLineReason(reason)) {
    return base::Fail(
        base::Error::New("a single-line operator reason is required (max 512 bytes)"));
  }
  // Taken before the lookup and held until return, so the record is read, judged and stored under
  // one lock.
  base::Result<base::Fd> lock = Ledger.lockOperation(request_id);
  if (!lock) return base::Fail(base::Wrapf(lock.error(), "operation busy or lock unavailable: {}"));
  base::Result<std::optional<Record>> found = Ledger.Lookup(request_id);
  if (!found) return base::Fail(found.error());
  if (!found->has_value()) return base::Fail(base::Error::New("operation not found"));
  const Record& before = **found;
  if (before.request_id != request_id) {
    return base::Fail(base::Error::New("record identity mismatch"));
  }
  if (before.state == kStateCommitted) return before;
  if (before.state != kStateCommitting && before.state != kStateRejected) {
    return base::Fail(base::Error::New("operation state cannot be reconciled"));
  }
  base::Result<View> view = Authority->Resolve(ctx, before.client_id, before.repo_id);
  if (!view) return base::Fail(view.error());
  const auto* finder = dynamic_cast<const RequestFinder*>(Reader.get());
  if (finder == nullptr) return base::Fail(base::Error::New("recovery reader unavailable"));
  base::Result<std::int64_t> revision =
      finder->FindRequestRevision(ctx, view->RepoPath, request_id, 0);
  // A failed search must not pass for "no revision found", which could open the way to a second
  // upload.
  if (!revision) return base::Fail(revision.error());

  Record planned = before;
  // An upload without changes leaves no revision to find, so the one before it stands in: with
  // no_changes and before_revision 7, a search that finds nothing settles at 7. A found revision
  // takes precedence.
  if (*revision > 0 || (before.no_changes && before.before_revision > 0)) {
    planned.state = std::string(kStateCommitted);
    planned.revision = *revision > 0 ? *revision : before.before_revision;
    planned.final_path = before.path;
  } else if (allow_retry) {
    // An already rejected record comes through here as well and gains the fence.
    planned.state = std::string(kStateRejected);
    planned.recovery_fenced = true;
    planned.revision = 0;
    planned.final_path.clear();
  } else {
    // Without permission to retry, the ledger stays as it was and no audit is written.
    return base::Fail(errOperationUncertain);
  }

  RecoveryAudit audit{base::Clock::SystemNow(), static_cast<std::int64_t>(::geteuid()),
                      std::string(reason), before, planned};
  // The audit comes first, so no settlement is stored without one. If the store then fails, the
  // audit remains beside an unsettled record.
  if (base::Error err = writeAudit(Ledger.Dir, request_id, audit)) return base::Fail(err);
  // The store works on its own copy, and the caller gets the record exactly as audited.
  Record stored = planned;
  if (base::Error err = StoreSettled ? StoreSettled(stored) : Ledger.Put(stored)) {
    return base::Fail(err);
  }
  return planned;
}

}  // namespace torvex::mobileworker
