// The queueing side shared by the public share and upload channel outboxes:
// the message ids derived from a mail's content, and the queue step that
// makes queueing the same mail again a no-op and different content under
// one id a conflict.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "internal/durable/dirs.hpp"
#include "pkg/repoworker/authority.hpp"
#include "pkg/repoworker/channel_mail_claim.hpp"
#include "pkg/repoworker/lock_unix.hpp"
#include "pkg/repoworker/service_records.hpp"

namespace torvex::repoworker {

// The name-based UUID (SHA-1, OID namespace) of the SHA-256 of the parts
// joined by NUL bytes, in canonical text. The four message id forms:
std::string publicShareInvitationMessageID(std::string_view channel_id, std::string_view address,
                                           std::string_view token);
std::string uploadInvitationMessageID(std::string_view channel_id, std::string_view address,
                                      std::string_view token);
std::string resendMessageID(std::string_view channel_id, std::string_view resend_operation_id,
                            std::string_view address);
std::string recipientCodeMessageID(std::string_view channel_id, std::string_view epoch,
                                   std::string_view address);

// What queueing needs to know of one outbox's jobs.
template <class Job>
struct ChannelMailQueueKind {
  std::function<base::Error(const Job&)> validate;
  std::function<std::string(const Job&)> digest;
  base::Error resend_conflict;  // "... resend conflicts with completed mail"
  base::Error stored_invalid;   // "stored ... mail job is invalid"
  base::Error conflict;         // "... mail job conflicts"
};

// Checks the job, then under <root>/.lock (waiting without a limit; the
// outbox lock is the last one taken): a resend already sent is done; an
// absent job is written; a stored job with the same digest is left as it
// is, whatever its state; another one is a conflict.
template <class Job>
base::Error queueChannelMailJob(const std::string& root, const Job& job,
                                const ChannelMailQueueKind<Job>& kind) {
  if (base::Error err = kind.validate(job)) return err;
  if (base::Error err = durable::MkdirAll(root, 0700)) return err;
  return WithFileLock(root + "/.lock", [&]() -> base::Error {
    const std::string digest = kind.digest(job);
    if (!job.resend_operation_id.empty()) {
      base::Result<bool> sent = resendAlreadySent(root, job.message_id, digest,
                                                  kind.resend_conflict);
      if (!sent) return sent.error();
      if (*sent) return {};
    }
    const std::string path = root + "/" + job.message_id + ".json";
    base::Result<std::string> text = readWholeFile(path);
    if (!text) {
      if (text.error().is(base::ErrNotExist)) return atomicJSON(path, job);
      return text.error();
    }
    Job stored;
    if (base::json::Decode(*text, stored, base::json::Mode::kLenient)) return kind.stored_invalid;
    if (kind.digest(stored) != digest) return kind.conflict;
    return {};
  });
}

}  // namespace torvex::repoworker
