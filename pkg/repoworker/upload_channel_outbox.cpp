/*
 * Keeps invitation mails as JSON job files under Root and builds the text of each mail.
 * DeliverUploadTokens queues one pending job for each recipient, and Claim hands out a job in the
 * sending state with an attempt id and a lease. The sender renders that job and then reports with
 * one of the Mark methods, giving back the same attempt id. All three reports go through finish,
 * which removes the job or puts it back as pending or failed.
 */
#include "pkg/repoworker/upload_channel_outbox.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/hash.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "pkg/onboarding/email.hpp"
#include "base/path.hpp"
#include "pkg/repoworker/channel_mail_queue.hpp"
#include "pkg/repoworker/channel_mail_text.hpp"
#include "pkg/repoworker/authority.hpp"
#include "pkg/repoworker/lock_unix.hpp"
#include "pkg/repoworker/service_records.hpp"
#include "public-shares/manifest/manifest.hpp"

namespace torvex::repoworker {

// Returned when a report names an attempt that no longer holds the job, or when the job is not
// being sent at all.
const base::Error ErrUploadChannelMailStale =
    base::Error::New("upload channel mail attempt is stale");
const base::Error ErrUploadChannelMailJobInvalid =
    base::Error::New("stored upload channel mail job is invalid");

namespace {

const base::Error ErrReceiptInvalid = base::Error::New("upload channel mail receipt is invalid");
const base::Error ErrResendConflict =
    base::Error::New("upload channel resend conflicts with completed mail");
const base::Error ErrCompletionInvalid =
    base::Error::New("upload channel mail completion is invalid");

struct SentReceipt {
  std::string digest;
  static auto json_members() { return std::tuple{base::json::Member("digest", &SentReceipt::digest)}; }
};

bool IsUUID(std::string_view text) { return base::ParseUuid(text).has_value(); }

// A file that cannot be read keeps its own error, while a file with bad content gives
// ErrUploadChannelMailJobInvalid, so callers can tell the two apart.
base::Result<UploadChannelMailJob> Load(const std::string& path) {
  base::Result<std::string> text = readWholeFile(path);
  if (!text) return base::Fail(text.error());
  return decodeUploadChannelMail(*text);
}

}  // namespace

// Applied when a job is read back and again before it is rendered, and also handed to the shared
// queue code. It returns the first broken rule, and an empty error means the job is valid.
base::Error validateUploadChannelMail(const UploadChannelMailJob& job) {
  if (base::Error err = publicshares::manifest::ValidateInvitationMessage(job.invitation_message)) {
    return err;
  }
  // An empty id marks a first invitation and a filled one marks a resend.
  if (!job.resend_operation_id.empty() && !IsUUID(job.resend_operation_id)) {
    return base::Error::New("upload channel mail resend_operation_id must be UUID");
  }
  if (job.schema != kUploadChannelMailSchema) {
    return base::Error::New("upload channel mail schema is invalid");
  }
  if (!IsUUID(job.message_id)) return base::Error::New("upload channel mail message_id must be UUID");
  if (!IsUUID(job.channel_id)) return base::Error::New("upload channel mail channel_id must be UUID");
  if (!onboarding::canonicalEmail(job.delivery_address)) {
    return base::Error::New("upload channel mail recipient is invalid");
  }
  if (!safeMailSegment(job.alias) || !safeMailSegment(job.slug) || !safeMailSegment(job.invitation)) {
    return base::Error::New("upload channel mail address is invalid");
  }
  // The attempt id and the lease belong to the sending state alone: both must be set there, and
  // both must be empty in the pending and failed states.
  if (job.state == kUploadMailSending) {
    if (job.attempt_id.empty() || job.lease_until.is_zero()) {
      return base::Error::New("upload channel mail lease is invalid");
    }
  } else if (job.state == kUploadMailPending || job.state == kUploadMailFailed) {
    if (!job.attempt_id.empty() || !job.lease_until.is_zero()) {
      return base::Error::New("pending upload channel mail has a lease");
    }
  } else {
    return base::Error::New("upload channel mail state is invalid");
  }
  return {};
}

// Takes the job by value, so the fields are cleared in a copy. State, attempt, lease and creation
// time change while the mail stays the same, so a job queued at 10:00 and the same job queued at
// 11:00 and already being sent have equal digests.
std::string uploadMailDigest(UploadChannelMailJob job) {
  job.state.clear();
  job.attempt_id.clear();
  job.lease_until = base::Time();
  job.created_at = base::Time();
  return base::Sha256Hex(base::json::EncodeCompact(job).value_or(""));
}

base::Result<UploadChannelMailJob> decodeUploadChannelMail(std::string_view text) {
  UploadChannelMailJob job;
  // Decoding and validation failures give the same error, and the exact reason is dropped.
  if (base::json::Decode(text, job, base::json::Mode::kLenient) || validateUploadChannelMail(job)) {
    return base::Fail(ErrUploadChannelMailJobInvalid);
  }
  return job;
}

bool sameUploadMail(const UploadChannelMailJob& a, const UploadChannelMailJob& b) {
  return uploadMailDigest(a) == uploadMailDigest(b);
}

// Now replaces the system clock when it is set.
base::Time UploadChannelOutbox::now() const { return Now ? Now() : base::Clock::SystemNow(); }

base::Error UploadChannelOutbox::queue(const UploadChannelMailJob& job) const {
  // Built on the first call and shared by later ones. It gives the common queue code the rules,
  // the digest and the errors of this kind of mail.
  static const ChannelMailQueueKind<UploadChannelMailJob> kind{
      validateUploadChannelMail, uploadMailDigest, ErrResendConflict,
      ErrUploadChannelMailJobInvalid, base::Error::New("upload channel mail job conflicts")};
  return queueChannelMailJob(Root, job, kind);
}

// Queues the deliveries in order and stops at the first error. Jobs queued before that stay
// queued, since nothing here takes them back.
base::Error UploadChannelOutbox::DeliverUploadTokens(
    const base::Context&, const publicshares::channel::UploadRecord& record,
    const std::vector<publicshares::channel::Delivery>& deliveries) const {
  if (!base::IsAbsolute(Root)) {
    return base::Error::New("upload channel outbox root must be absolute");
  }
  const base::Time at = now();
  for (const publicshares::channel::Delivery& delivery : deliveries) {
    base::Result<std::string> address = onboarding::canonicalEmail(delivery.Email);
    if (!address || delivery.Token.empty()) {
      return base::Error::New("upload channel delivery is invalid");
    }
    UploadChannelMailJob job;
    // Without a manifest the message stays empty, and the mail is rendered without the owner's
    // section.
    if (record.Manifest) job.invitation_message = record.Manifest->InvitationMessage;
    job.resend_operation_id = record.MailOperationID;
    job.schema = std::string(kUploadChannelMailSchema);
    // A first invitation gets its id from the channel, address and token. A resend uses the mail
    // operation in place of the token, so the id is tied to that operation and not to the link.
    job.message_id = record.MailOperationID.empty()
                         ? uploadInvitationMessageID(record.ChannelID, *address, delivery.Token)
                         : resendMessageID(record.ChannelID, record.MailOperationID, *address);
    job.channel_id = record.ChannelID;
    job.alias = record.Alias;
    job.slug = record.Slug;
    job.delivery_address = *address;
    job.invitation = delivery.Token;
    job.state = std::string(kUploadMailPending);
    job.created_at = at;
    if (base::Error err = queue(job)) return err;
  }
  return {};
}

base::Result<std::string> UploadChannelOutbox::sentDigest(std::string_view message_id) const {
  base::Result<std::string> text = readWholeFile(Root + "/sent/" + std::string(message_id) + ".json");
  if (!text) return base::Fail(text.error());
  SentReceipt receipt;
  // A SHA-256 digest in hex has 64 characters, so any other length means a damaged receipt. A
  // missing receipt has already returned the read error above.
  if (base::json::Decode(*text, receipt, base::json::Mode::kLenient) || receipt.digest.size() != 64) {
    return base::Fail(ErrReceiptInvalid);
  }
  return receipt.digest;
}

// The time comes from the caller, and the parameter hides the class's own now() in this body. When
// there is nothing to claim, the answer is a success with found left unset.
base::Result<UploadChannelClaim> UploadChannelOutbox::Claim(
    base::Time now, base::Duration lease, const ChannelMailClaimScope& scope) const {
  if (!Root.starts_with("/") || lease <= base::Duration::zero()) {
    return base::Fail(base::Error::New("upload channel outbox claim is incomplete"));
  }
  UploadChannelClaim claim;
  // Tells the shared claim code how to load and compare these jobs and which state names to use.
  ChannelMailJobKind<UploadChannelMailJob> kind;
  kind.load = [](const std::string& path) { return Load(path); };
  kind.digest = uploadMailDigest;
  kind.sending = kUploadMailSending;
  kind.waiting = kUploadMailFailed;
  kind.resend_conflict = ErrResendConflict;
  base::Result<std::optional<UploadChannelMailJob>> job =
      claimChannelMailJob(Root, now, lease, scope, kind);
  if (!job) return base::Fail(job.error());
  // The first star opens the Result and the second opens the optional inside it.
  if (*job) {
    claim.job = **job;
    claim.found = true;
  }
  return claim;
}

base::Error UploadChannelOutbox::finish(std::string_view message_id, std::string_view attempt_id,
                                        std::string_view outcome) const {
  // The message id becomes part of a file name, so it must parse as a UUID before a path is built
  // from it.
  if (!base::ParseUuidIdentifier(message_id) || attempt_id.empty()) return ErrCompletionInvalid;
  // Loading, checking and changing the job happen under one lock, so another holder of that lock
  // cannot change the attempt between the check and the write.
  return WithFileLock(Root + "/.lock", [&]() -> base::Error {
    const std::string path = Root + "/" + std::string(message_id) + ".json";
    base::Result<UploadChannelMailJob> job = Load(path);
    if (!job) return job.error();
    // If the file now holds attempt B, a late report from attempt A ends here and leaves B's job
    // untouched.
    if (job->state != kUploadMailSending || job->attempt_id != attempt_id) {
      return ErrUploadChannelMailStale;
    }
    if (outcome == kUploadMailFailed || outcome == kUploadMailPending) {
      return releaseChannelMailJob(path, *job, outcome);
    }
    if (outcome != "sent") return ErrCompletionInvalid;
    // Only resends leave a receipt. It is written before the job is removed, so a failed write
    // returns with the job still in place instead of losing both.
    if (!job->resend_operation_id.empty()) {
      if (base::Error e = writeSentReceipt(Root, message_id, uploadMailDigest(*job))) return e;
    }
    return removeIfPresent(path);
  });
}

base::Error UploadChannelOutbox::MarkSent(std::string_view message_id,
                                          std::string_view attempt_id) const {
  return finish(message_id, attempt_id, "sent");
}

// Puts the job back to pending, not to the failed state that its name suggests. MarkRejected is
// the one that sets failed.
base::Error UploadChannelOutbox::MarkFailed(std::string_view message_id,
                                            std::string_view attempt_id) const {
  return finish(message_id, attempt_id, kUploadMailPending);
}

base::Error UploadChannelOutbox::MarkRejected(std::string_view message_id,
                                              std::string_view attempt_id) const {
  return finish(message_id, attempt_id, kUploadMailFailed);
}

// Accepts only a job in the sending state, so it has to be claimed first. The sender, domain and
// link are checked before any header is put together.
base::Result<std::string> RenderUploadChannelMail(std::string_view sender,
                                                  std::string_view message_id_domain,
                                                  std::string_view base_url,
                                                  const UploadChannelMailJob& job) {
  if (validateUploadChannelMail(job) || job.state != kUploadMailSending) {
    return base::Fail(base::Error::New("upload channel mail job is invalid"));
  }
  base::Result<std::string> from = onboarding::canonicalEmail(sender);
  if (!from) return base::Fail(base::Error::New("upload channel SMTP from is invalid"));
  // These characters would break the angle-bracketed Message-ID or end its header line early.
  if (message_id_domain.empty() ||
      message_id_domain.find_first_of("@<>\r\n \t") != std::string_view::npos) {
    return base::Fail(base::Error::New("upload channel message ID domain is invalid"));
  }
  base::Result<std::string> link =
      channelMailLink(base_url, job.alias, job.slug, job.invitation,
                      base::Error::New("upload channel base URL is invalid"));
  if (!link) return base::Fail(link.error());
  std::string body = "Na wskazanej półce Torvex możesz położyć plik:\r\n\r\n" + *link +
                     "\r\n\r\nLink jest przeznaczony tylko dla Ciebie.\r\n";
  if (!job.invitation_message.empty()) {
    body += "\r\nWiadomość od właściciela półki:\r\n" + mailLinesCRLF(job.invitation_message) + "\r\n";
  }
  std::string m;
  m += "From: Torvex <" + *from + ">\r\n";
  m += "To: <" + job.delivery_address + ">\r\n";
  // The date is the job's creation time and not the time of sending, so a repeated attempt at the
  // same job carries the same Date and Message-ID.
  m += "Date: " + base::FormatRFC5322(job.created_at) + "\r\n";
  m += "Message-ID: <" + job.message_id + "@" + base::ToLowerASCII(message_id_domain) + ">\r\n";
  m += "Subject: Torvex - półka na pliki\r\n";
  m += "Auto-Submitted: auto-generated\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: text/plain; charset=UTF-8\r\n";
  // The second line break makes the empty line that ends the headers. The body holds Polish
  // letters in UTF-8, hence 8bit.
  m += "Content-Transfer-Encoding: 8bit\r\n\r\n";
  m += body;
  return m;
}

}  // namespace torvex::repoworker
