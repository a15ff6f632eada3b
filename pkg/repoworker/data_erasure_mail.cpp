/*
 * Finishes an erasure request and carries its completion notice through an outbox of one job file
 * per request. Complete writes the final record and then a "pending" job; ClaimPendingMail turns
 * one job into "sending", RenderDataErasureCompletionMail builds the message from it, and markMail
 * records the outcome. Request and job are two files, so each order of writes is chosen to let a
 * later call finish what a crash cut short. The store's lock covers each of those file operations
 * but is not held between claim and outcome; the attempt id links the two.
 */
#include "pkg/repoworker/data_erasure_mail.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/uuid.hpp"
#include "internal/durable/dirs.hpp"
#include "pkg/repoworker/authority.hpp"
#include "pkg/repoworker/data_erasure.hpp"
#include "pkg/repoworker/lock_unix.hpp"
#include "pkg/repoworker/realm_removal.hpp"
#include "pkg/repoworker/service_records.hpp"

namespace torvex::repoworker {

namespace {

base::Error invalidJob() { return base::Error::New("data erasure mail record is invalid"); }

}  // namespace

// Derived from the operation id alone, so a job written again after an interruption gets the same
// message id, and ClaimPendingMail can recompute it to check a stored job.
std::string dataErasureMailID(std::string_view operation_id) {
  return base::NewSha1Uuid(base::kNamespaceOid,
                           std::string(operation_id) + ":data-erasure-completion")
      .to_string();
}

base::Result<DataErasureMailJob> decodeDataErasureMail(std::string_view text) {
  DataErasureMailJob job;
  // Checks only schema and the presence of both ids. The states and the address are left to the
  // callers, which compare them with the request.
  if (base::json::Decode(text, job, base::json::Mode::kLenient) ||
      job.schema != kDataErasureMailSchema || job.operation_id.empty() || job.message_id.empty()) {
    return base::Fail(invalidJob());
  }
  return job;
}

std::string DataErasureStore::mailPath(std::string_view operation_id) const {
  return Root + "/outbox/" + std::string(operation_id) + ".json";
}

base::Result<DataErasureMailJob> DataErasureStore::loadMail(const std::string& path) const {
  base::Result<std::string> text = readWholeFile(path);
  if (!text) return base::Fail(text.error());
  return decodeDataErasureMail(*text);
}

// Does nothing when the address is already gone, so it can be repeated. It works only on a request
// in a final state, because saveRecord refuses an open record without an address.
base::Error DataErasureStore::scrubNotification(std::string_view operation_id) const {
  base::Result<DataErasureRecord> record = load(operation_id);
  if (!record) return record.error();
  if (record->notification_email.empty()) return {};
  record->notification_email.clear();
  return saveRecord(*record);
}

base::Result<DataErasureRecord> DataErasureStore::Complete(std::string_view operation_id,
                                                           bool partially_retained) const {
  if (Root.empty() || Root.front() != '/') {
    return base::Fail(base::Error::New("data erasure store root must be absolute"));
  }
  if (!base::ParseUuidIdentifier(operation_id)) {
    return base::Fail(base::Error::New("data erasure operation_id must be UUID"));
  }
  DataErasureRecord out;
  base::Error err = WithFileLock(lockFile(), [&]() -> base::Error {
    base::Result<DataErasureRecord> record = load(operation_id);
    if (!record) return record.error();
    const std::string target(partially_retained ? kErasurePartiallyRetained : kErasureCompleted);
    // The target state is let through as well, so a run can be repeated with the same outcome.
    // With "partially_retained" stored, a call for "completed" is refused.
    if (record->state != target && record->state != kErasureAwaitingBackupRetention) {
      return base::Error::New("data erasure request is not awaiting backup retention");
    }
    if (record->state == kErasureAwaitingBackupRetention) {
      record->state = target;
      record->completed_at = now();
      // The record goes first. A crash after it leaves a final request without a job, and the next
      // run passes the check above, skips this block and writes the job. The reverse order could
      // leave a job that no completed request backs.
      if (base::Error e = saveRecord(*record)) return e;
    }
    out = *record;
    const std::string path = mailPath(operation_id);
    struct stat st {};
    // An existing job is left alone whatever its delivery state, so completing again does not
    // queue a second notice.
    if (::lstat(path.c_str(), &st) == 0) return {};
    if (errno != ENOENT) return base::SystemError("stat " + path, errno);
    if (base::Error e = durable::MkdirAll(Root + "/outbox", 0700)) return e;
    DataErasureMailJob job;
    job.schema = std::string(kDataErasureMailSchema);
    job.message_id = dataErasureMailID(record->operation_id);
    job.operation_id = record->operation_id;
    job.delivery_address = record->notification_email;
    job.final_state = target;
    job.delivery_state = std::string(kRemovalMailPending);
    // Taken from the record and not from the clock, so a job written by a later run still carries
    // the completion time. The value is present because the validator demands it in both final
    // states.
    job.created_at = *record->completed_at;
    return atomicJSON(path, job);
  });
  if (err) return base::Fail(err);
  return out;
}

base::Result<DataErasureMailJob> DataErasureStore::ClaimPendingMail(base::Duration stale) const {
  if (!Root.starts_with("/") || stale < base::Duration(1)) {
    return base::Fail(base::Error::New("data erasure mail store is incomplete"));
  }
  std::optional<DataErasureMailJob> claimed;
  base::Error err = WithFileLock(lockFile(), [&]() -> base::Error {
    base::Result<std::vector<std::string>> paths = listRecordFiles(Root + "/outbox", true);
    if (!paths) return paths.error();
    for (const std::string& path : *paths) {
      base::Result<DataErasureMailJob> job = loadMail(path);
      // One unreadable job ends the whole claim with an error; it is not skipped in favour of the
      // next.
      if (!job) return invalidJob();
      if (!base::ParseUuidIdentifier(job->operation_id)) return invalidJob();
      base::Result<DataErasureRecord> record = load(job->operation_id);
      if (!record) return record.error();
      // Equal states are not enough: a job with final state "requested" would match an open
      // request, and the missing completed_at is what rules it out.
      if (record->state != job->final_state || !record->completed_at ||
          job->message_id != dataErasureMailID(job->operation_id)) {
        return base::Error::New("data erasure mail is not bound to a completed request");
      }
      const bool live =
          job->delivery_state == kRemovalMailPending || job->delivery_state == kRemovalMailSending;
      if (!live) {
        // A finished notice whose scrub was cut short by a crash.
        if (!record->notification_email.empty()) {
          if (base::Error e = scrubNotification(job->operation_id)) return e;
        }
        continue;
      }
      // A live job still needs its address, and markMail scrubs the request only after the job has
      // left the live states, so a difference here means the two files do not belong together.
      if (record->notification_email.empty() ||
          job->delivery_address != record->notification_email) {
        return base::Error::New("data erasure mail recipient does not match request");
      }
      const base::Time at = now();
      base::Result<bool> claim = claimRemovalMailFile(path, *job, at, stale, base::RandomBytes);
      // False means this job cannot be taken now, such as one "sending" for less than `stale`; the
      // loop then tries the next. The first success ends the loop, so a call claims at most one
      // job.
      if (!claim) return claim.error();
      if (*claim) {
        claimed = *job;
        return {};
      }
    }
    return {};
  });
  if (err) return base::Fail(err);
  // A distinct error, so that callers can tell an empty queue from a failed claim.
  if (!claimed) return base::Fail(base::ErrNotExist);
  return *claimed;
}

base::Error DataErasureStore::markMail(std::string_view operation_id, std::string_view attempt_id,
                                       std::string_view reason, bool permanent,
                                       bool queued) const {
  if (!Root.starts_with("/") || attempt_id.empty() || !base::ParseUuidIdentifier(operation_id)) {
    return base::Error::New("data erasure mail identifiers are invalid");
  }
  return WithFileLock(lockFile(), [&]() -> base::Error {
    const std::string path = mailPath(operation_id);
    base::Result<DataErasureMailJob> job = loadMail(path);
    if (!job) return job.error();
    // A repeated report of success cannot be matched by attempt id, since the first one cleared
    // it. It only makes sure that the scrub was done.
    if (job->delivery_state == kRemovalMailQueued && queued) {
      return scrubNotification(operation_id);
    }
    // Once a stale job has been claimed again under a new attempt id, a late report from the
    // earlier attempt ends here and changes nothing.
    if (job->delivery_state != kRemovalMailSending || job->attempt_id != attempt_id) {
      return base::Error::New("data erasure mail attempt mismatch");
    }
    job->attempt_id.clear();
    job->attempted_at.reset();
    // Success takes precedence: with `queued` set, `permanent` and `reason` have no effect.
    if (queued) {
      job->delivery_state = std::string(kRemovalMailQueued);
      job->delivery_address.clear();
      job->last_error.clear();
      job->queued_at = now();
    } else {
      job->delivery_state = std::string(permanent ? kRemovalMailFailed : kRemovalMailPending);
      // After a temporary failure the address stays in both files, because the job returns to
      // "pending" and the next claim compares them.
      if (permanent) job->delivery_address.clear();
      job->last_error = safeMailError(reason);
    }
    // The outcome first: a crash before the scrub leaves a finished job that
    // the next claim scrubs, never a live job whose request lost its address.
    if (base::Error e = atomicJSON(path, *job)) return e;
    if (queued || permanent) return scrubNotification(operation_id);
    return {};
  });
}

base::Result<std::string> RenderDataErasureCompletionMail(std::string_view sender,
                                                          std::string_view message_id_domain,
                                                          const DataErasureMailJob& job) {
  // Only a claimed job can be rendered; a "pending" one is refused even when its address is set.
  if (job.delivery_state != kRemovalMailSending || job.delivery_address.empty()) {
    return base::Fail(base::Error::New("data erasure mail job is not claimable"));
  }
  if (job.final_state != kErasureCompleted && job.final_state != kErasurePartiallyRetained) {
    return base::Fail(base::Error::New("data erasure mail has invalid final state"));
  }
  // The header is dated with the job's creation time, so a retry produces the same date. It ends
  // with the blank line, which is why the body is appended directly.
  base::Result<std::string> header =
      removalMailHeader(sender, job.delivery_address, message_id_domain, job.message_id,
                        job.created_at, "Torvex data-erasure request completed");
  if (!header) return base::Fail(header.error());
  std::string m = *header;
  m += job.final_state == kErasurePartiallyRetained
           ? "The active-data erasure is complete. Some records remain retained under the server "
             "retention policy."
           : "The data-erasure request has been completed.";
  m += "\r\n\r\nOperation: " + job.operation_id + "\r\n";
  return m;
}

}  // namespace torvex::repoworker
