/*
 * Turns share invitations and one-time codes into mail jobs on disk, then lets a sender claim,
 * render and finish them. The two Deliver methods build pending jobs and pass them to `queue`.
 * `Claim` hands one job out under a lease, `RenderPublicShareMail` accepts it only in that claimed
 * state, and `finish` must be called with the attempt id stored in the job. Job files are shared
 * state, so `finish` reads and changes them under the outbox lock. Queueing and claiming are left
 * to the common channel mail functions, which receive this job type's rules as a small table.
 */
#include "pkg/repoworker/public_share_outbox.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "pkg/onboarding/email.hpp"
#include "pkg/repoworker/authority.hpp"
#include "base/path.hpp"
#include "pkg/repoworker/channel_mail_queue.hpp"
#include "pkg/repoworker/channel_mail_text.hpp"
#include "pkg/repoworker/lock_unix.hpp"
#include "pkg/repoworker/service_records.hpp"

namespace torvex::repoworker {

const base::Error ErrPublicShareMailStale = base::Error::New("public share mail attempt is stale");

namespace {

// Given to both the queueing and the claiming table, so a resend that clashes with a sent receipt
// is reported alike on either path.
const base::Error ErrResendConflict =
    base::Error::New("public share resend conflicts with completed mail");

// "HH:MM:SS ZONE" in this process's time zone.
std::string localClock(base::Time t) {
  const std::time_t seconds = static_cast<std::time_t>(t.unix_seconds());
  std::tm local{};
  // `localtime_r` returns null when the year does not fit into `std::tm`; the time is then written
  // in UTC.
  if (::localtime_r(&seconds, &local) == nullptr) return base::FormatUTCSeconds(t);
  char text[64];
  // `strftime` returns 0 if the text does not fit and leaves the buffer unspecified, so the string
  // is built from `n` and not from a terminator.
  const std::size_t n = std::strftime(text, sizeof text, "%H:%M:%S %Z", &local);
  return std::string(text, n);
}

}  // namespace

base::Time PublicShareOutbox::now() const { return Now ? Now() : base::Clock::SystemNow(); }

base::Error PublicShareOutbox::queue(const PublicShareMailJob& job) const {
  // Built once, on the first call, and shared by all outboxes; it holds no data of a single job or
  // root.
  static const ChannelMailQueueKind<PublicShareMailJob> kind{
      validatePublicShareMail, publicShareMailDigest, ErrResendConflict,
      ErrPublicShareMailJobInvalid, base::Error::New("public share mail job conflicts")};
  return queueChannelMailJob(Root, job, kind);
}

base::Error PublicShareOutbox::DeliverPublicShareTokens(
    const base::Context&, const publicshares::channel::Record& record,
    const std::vector<publicshares::channel::Delivery>& deliveries) const {
  if (!base::IsAbsolute(Root)) {
    return base::Error::New("public share outbox root must be absolute");
  }
  for (const publicshares::channel::Delivery& delivery : deliveries) {
    base::Result<std::string> address = onboarding::canonicalEmail(delivery.Email);
    // Checked inside the loop, so a bad third delivery is noticed after the first two jobs have
    // been queued.
    if (!address || delivery.Token.empty()) {
      return base::Error::New("public share delivery is invalid");
    }
    PublicShareMailJob job;
    if (record.Manifest) job.invitation_message = record.Manifest->InvitationMessage;
    job.resend_operation_id = record.MailOperationID;
    job.schema = std::string(kPublicShareMailSchema);
    // An ordinary invitation's id is computed from the token; a resend's id uses the operation id
    // instead, so it does not depend on which token the delivery carries. Both use the canonical
    // address that the mail is sent to.
    job.message_id = record.MailOperationID.empty()
                         ? publicShareInvitationMessageID(record.ChannelID, *address, delivery.Token)
                         : resendMessageID(record.ChannelID, record.MailOperationID, *address);
    job.channel_id = record.ChannelID;
    job.alias = record.Alias;
    job.slug = record.Slug;
    job.delivery_address = *address;
    job.kind = std::string(kPublicShareMailInvitation);
    job.invitation = delivery.Token;
    job.state = std::string(kPublicShareMailPending);
    // May differ when the same delivery is queued again; the digest ignores this field, so the
    // mail still counts as the same.
    job.created_at = now();
    if (base::Error err = queue(job)) return err;
  }
  return {};
}

base::Error PublicShareOutbox::DeliverRecipientOTP(const publicshares::channel::Record& record,
                                                   std::string_view address,
                                                   std::string_view invitation,
                                                   std::string_view epoch, std::string_view code,
                                                   base::Time activated_at,
                                                   base::Time expires_at) const {
  base::Result<std::string> canonical = onboarding::canonicalEmail(address);
  // The same eight-digit rule that job validation applies, checked here so that a bad code is
  // reported as a delivery error before a job is built.
  const bool digits = code.size() == 8 && code.find_first_not_of("0123456789") == std::string::npos;
  // Expiry must lie strictly after activation: a code that expires at the moment it becomes active
  // is refused.
  if (!canonical || invitation.empty() || !digits || activated_at.is_zero() ||
      expires_at <= activated_at) {
    return base::Error::New("public share OTP delivery is invalid");
  }
  if (!base::ParseUuid(epoch)) return base::Error::New("public share OTP epoch is invalid");
  PublicShareMailJob job;
  job.schema = std::string(kPublicShareMailSchema);
  // Neither the code nor the invitation goes into the id; channel, epoch and address decide which
  // mail this is.
  job.message_id = recipientCodeMessageID(record.ChannelID, epoch, *canonical);
  job.channel_id = record.ChannelID;
  job.alias = record.Alias;
  job.slug = record.Slug;
  job.delivery_address = *canonical;
  job.kind = std::string(kPublicShareMailOTP);
  job.invitation = std::string(invitation);
  job.code = std::string(code);
  job.expires_at = expires_at;
  job.state = std::string(kPublicShareMailPending);
  // Uses the activation time and not `now()`, and this is what the mail later shows in its Date
  // header.
  job.created_at = activated_at;
  return queue(job);
}

base::Result<PublicShareMailJob> PublicShareOutbox::load(const std::string& path) const {
  base::Result<std::string> text = readWholeFile(path);
  // A file that cannot be read keeps its own error; content that is not a valid job becomes
  // `ErrPublicShareMailJobInvalid`.
  if (!text) return base::Fail(text.error());
  return decodePublicShareMail(*text);
}

base::Result<PublicShareClaim> PublicShareOutbox::Claim(base::Time now, base::Duration lease,
                                                        const ChannelMailClaimScope& scope) const {
  // A zero or negative lease would have run out the moment it was granted, so it is refused before
  // the outbox is touched.
  if (!Root.starts_with("/") || lease <= base::Duration::zero()) {
    return base::Fail(base::Error::New("public share outbox claim is incomplete"));
  }
  PublicShareClaim claim;
  ChannelMailJobKind<PublicShareMailJob> kind;
  kind.load = [this](const std::string& path) { return load(path); };
  kind.digest = publicShareMailDigest;
  kind.sending = kPublicShareMailSending;
  kind.resend_conflict = ErrResendConflict;
  // A job this release cannot read waits untouched for a repair; the pass
  // names it once the others are delivered.
  kind.unreadable = &claim.invalid;
  base::Result<std::optional<PublicShareMailJob>> job =
      claimChannelMailJob(Root, now, lease, scope, kind);
  // Two levels of absence: a failed result is an error, while an empty optional means that nothing
  // could be claimed. In the second case the claim is still returned with `claimed` false, because
  // `invalid` may name jobs that were passed over.
  if (!job) return base::Fail(job.error());
  if (*job) {
    claim.job = **job;
    claim.claimed = true;
  }
  return claim;
}

base::Error PublicShareOutbox::finish(std::string_view message_id, std::string_view attempt_id,
                                      PublicShareMailOutcome outcome) const {
  // The id becomes a file name below, so it has to parse as a UUID before a path is built from it.
  if (!base::ParseUuidIdentifier(message_id) || attempt_id.empty()) {
    return base::Error::New("public share mail completion is invalid");
  }
  // Loading, comparing the attempt and changing the file happen under one lock, so that no other
  // holder of the lock can take the job between the check and the change.
  return WithFileLock(Root + "/.lock", [&]() -> base::Error {
    const std::string path = Root + "/" + std::string(message_id) + ".json";
    base::Result<PublicShareMailJob> job = load(path);
    if (!job) return job.error();
    // If another attempt has taken the job since, its `attempt_id` differs, and the late caller
    // gets the stale error without disturbing the new holder.
    if (job->state != kPublicShareMailSending || job->attempt_id != attempt_id) {
      return ErrPublicShareMailStale;
    }
    if (outcome == PublicShareMailOutcome::kPending) {
      return releaseChannelMailJob(path, *job, kPublicShareMailPending);
    }
    // The receipt is written before the job is removed: if writing fails, the job stays and the
    // send is not forgotten. The digest leaves out state and lease, so it matches the job as it
    // was queued. A dropped job skips this step and is just removed.
    if (outcome == PublicShareMailOutcome::kSent && !job->resend_operation_id.empty()) {
      if (base::Error e = writeSentReceipt(Root, message_id, publicShareMailDigest(*job))) return e;
    }
    return removeIfPresent(path);
  });
}

base::Result<std::string> RenderPublicShareMail(std::string_view from, std::string_view domain,
                                                std::string_view base_url,
                                                const PublicShareMailJob& job) {
  // A pending job is refused even if it is valid, so a mail cannot be rendered without having been
  // claimed.
  if (validatePublicShareMail(job) || job.state != kPublicShareMailSending) {
    return base::Fail(base::Error::New("public share mail job is invalid"));
  }
  base::Result<std::string> sender = onboarding::canonicalEmail(from);
  if (!sender) return base::Fail(base::Error::New("public share SMTP from is invalid"));
  // The domain is placed inside the angle brackets of the Message-ID; an extra "@", a bracket, a
  // space or a line break there would damage the header.
  if (domain.empty() || domain.find_first_of("@<>\r\n \t") != std::string_view::npos) {
    return base::Fail(base::Error::New("public share message ID domain is invalid"));
  }
  // Built for both kinds although the code mail does not print it, so an invalid base URL stops
  // either one.
  base::Result<std::string> link =
      channelMailLink(base_url, job.alias, job.slug, job.effectiveInvitation(),
                      base::Error::New("public share base URL is invalid"));
  if (!link) return base::Fail(link.error());

  std::string body;
  std::string subject;
  if (job.effectiveKind() == kPublicShareMailOTP) {
    subject = "Torvex - kod dostępu";
    body = "Jednorazowy kod Torvex:\r\n\r\n" + job.code + "\r\n\r\nKod wygasa o " +
           localClock(job.expires_at) + ".\r\n";
  } else {
    subject = "Torvex - pliki do pobrania";
    if (!job.invitation_message.empty()) {
      body = "Wiadomość od nadawcy:\r\n" + mailLinesCRLF(job.invitation_message) + "\r\n\r\n";
    }
    // Appends, because the sender's message may already be in the body.
    body += "Pliki udostępnione w Torvex są dostępne pod adresem:\r\n\r\n" + *link +
            "\r\n\r\nNa stronie poproś o jednorazowy kod dostępu.\r\n";
  }
  std::string m;
  m += "From: Torvex <" + *sender + ">\r\n";
  m += "To: <" + job.delivery_address + ">\r\n";
  // Date and Message-ID come from the stored job, so a second attempt after a failed one carries
  // the same two values and can be recognised as the same mail.
  m += "Date: " + base::FormatRFC5322(job.created_at) + "\r\n";
  m += "Message-ID: <" + job.message_id + "@" + base::ToLowerASCII(domain) + ">\r\n";
  m += "Subject: " + subject + "\r\n";
  m += "Auto-Submitted: auto-generated\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: text/plain; charset=UTF-8\r\n";
  // The second line break makes the empty line that ends the headers. 8bit is declared because the
  // Polish text holds UTF-8 bytes beyond ASCII.
  m += "Content-Transfer-Encoding: 8bit\r\n\r\n";
  m += body;
  return m;
}

}  // namespace torvex::repoworker
