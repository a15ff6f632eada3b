/*
 * Checks stored public share mail jobs, decodes them from JSON and computes the digest that
 * identifies a mail. Decoding ends in the same validation that the outbox applies when it queues
 * or renders a job, so the rules live in one place. Validation also ties the delivery state to the
 * lease fields, while the digest leaves both out, so a job keeps its identity as it moves between
 * pending and sending.
 */
#include "pkg/repoworker/public_share_mail.hpp"

#include "base/hash.hpp"
#include "base/uuid.hpp"
#include "pkg/onboarding/email.hpp"
#include "pkg/repoworker/channel_mail_text.hpp"
#include "public-shares/manifest/manifest.hpp"

namespace torvex::repoworker {

const base::Error ErrPublicShareMailJobInvalid =
    base::Error::New("stored public share mail job is invalid");

namespace {

// Compares against the ASCII range, so the result does not depend on the locale. "01234567"
// passes; "1234567" and "1234 678" do not.
bool eightDigits(std::string_view code) {
  if (code.size() != 8) return false;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

base::Error validatePublicShareMail(const PublicShareMailJob& job) {
  if (base::Error err = publicshares::manifest::ValidateInvitationMessage(job.invitation_message)) {
    return err;
  }
  if (!job.resend_operation_id.empty()) {
    if (base::Result<base::Uuid> id = base::ParseUuid(job.resend_operation_id); !id) {
      return id.error();
    }
    // Reads the raw `kind`, not `effectiveKind()`, so a resend job has to name its kind under
    // either schema.
    if (job.kind != kPublicShareMailInvitation) {
      return base::Error::New("only invitations can be resent");
    }
  }
  if (job.schema != kPublicShareMailSchema && job.schema != kPublicShareMailSchemaV1) {
    return base::Error::New("public share mail schema is invalid");
  }
  if (base::Result<base::Uuid> id = base::ParseUuid(job.message_id); !id) return id.error();
  if (base::Result<base::Uuid> id = base::ParseUuid(job.channel_id); !id) return id.error();
  if (base::Result<std::string> to = onboarding::canonicalEmail(job.delivery_address); !to) {
    return to.error();
  }
  if (!safeMailSegment(job.alias) || !safeMailSegment(job.slug) ||
      !safeMailSegment(job.effectiveInvitation())) {
    return base::Error::New("public share mail address is invalid");
  }
  // A v1 job counts as an invitation whatever its `kind` says, so the code and expiry rule below
  // applies to v2 jobs alone.
  const std::string_view kind = job.effectiveKind();
  if (kind != kPublicShareMailInvitation && kind != kPublicShareMailOTP) {
    return base::Error::New("public share mail kind is invalid");
  }
  if (kind == kPublicShareMailOTP && (!eightDigits(job.code) || job.expires_at.is_zero())) {
    return base::Error::New("public share OTP mail is invalid");
  }
  // A sending job needs both an attempt and a lease end, a pending one must have neither. A
  // pending job that kept an old `attempt_id` is therefore refused.
  if (job.state == kPublicShareMailSending) {
    if (job.attempt_id.empty() || job.lease_until.is_zero()) {
      return base::Error::New("public share mail lease is invalid");
    }
  } else if (job.state == kPublicShareMailPending) {
    if (!job.attempt_id.empty() || !job.lease_until.is_zero()) {
      return base::Error::New("pending public share mail has a lease");
    }
  } else {
    return base::Error::New("public share mail state is invalid");
  }
  return {};
}

base::Result<PublicShareMailJob> decodePublicShareMail(std::string_view text) {
  PublicShareMailJob job;
  // Validation runs only if decoding succeeded. Either failure becomes the same error, so callers
  // can test for one value but do not learn the cause.
  if (base::json::Decode(text, job, base::json::Mode::kLenient) || validatePublicShareMail(job)) {
    return base::Fail(ErrPublicShareMailJobInvalid);
  }
  return job;
}

// Takes the job by value, so clearing fields leaves the caller's job alone. `created_at` is
// cleared too: the same mail queued a minute later has the same digest.
std::string publicShareMailDigest(PublicShareMailJob job) {
  job.state.clear();
  job.attempt_id.clear();
  job.lease_until = base::Time();
  job.created_at = base::Time();
  return base::Sha256Hex(base::json::EncodeCompact(job).value_or(""));
}

}  // namespace torvex::repoworker
