/*
 * Builds a complete mail message from a claimed job, as headers followed by a MIME body.
 * RenderMail first checks its inputs, then picks the fixed texts and the payload by the entry's
 * template. It renders the same intro, payload and footer once as plain text and once as HTML, and
 * buildMailBody joins the two and supplies the content type that the outer headers need.
 */
#include "pkg/onboarding/mail.hpp"

#include <fmt/format.h>

#include "base/strings.hpp"
#include "base/time.hpp"
#include "pkg/onboarding/email.hpp"
#include "pkg/onboarding/mail_internal.hpp"

namespace torvex::onboarding {

namespace {

// The fixed texts of one kind of mail.
struct MailKind {
  std::string_view subject;
  std::string_view intro;
  std::string_view footer;  // "{}" is the expiry
  // Error text for a job whose payload is empty.
  std::string_view missing_payload;
};

constexpr MailKind kOTPMail = {
    "Torvex onboarding code",
    "Your one-time Torvex tunnel code is:",
    "It expires at {}. It authorizes one reverse tunnel only.",
    "OTP mail job has no OTP",
};

constexpr MailKind kInvitationMail = {
    "Torvex activation invitation",
    "Open Torvex and paste this activation invitation:",
    "The invitation expires at {}. It does not activate anything until you confirm the separate "
    "one-time code sent later.",
    "invitation mail job has no invitation",
};

}  // namespace

base::Result<std::string> RenderMail(std::string_view sender, std::string_view message_id_domain,
                                     const MailJob& job, const realmbranding::Branding& branding) {
  base::Result<std::string> from = canonicalEmail(sender);
  if (!from) return base::Fail(base::Wrapf(from.error(), "SMTP from: {}"));
  if (!validDNSName(message_id_domain)) {
    return base::Fail(base::Error::New("message_id_domain must be a DNS name"));
  }
  const MailOutboxEntry& entry = job.Entry;
  // A job counts as claimed when its entry is in the sending state and still has an address.
  if (entry.DeliveryState != kDeliverySending || entry.DeliveryAddress.empty()) {
    return base::Fail(base::Error::New("mail job does not contain a claimed onboarding message"));
  }
  base::Result<std::string> to = canonicalEmail(entry.DeliveryAddress);
  if (!to) return base::Fail(base::Wrapf(to.error(), "SMTP recipient: {}"));
  // The ID is placed inside "<id@domain>" in a header, so angle brackets, a second "@" or a line
  // break would change the header's structure.
  if (entry.MessageID.find_first_of("<>@\r\n") != std::string::npos) {
    return base::Fail(base::Error::New("invalid mail message_id"));
  }
  // Later steps use the normalised copy, not the caller's branding.
  base::Result<realmbranding::Branding> brand = realmbranding::Normalize(branding);
  if (!brand) return base::Fail(base::Wrapf(brand.error(), "mail branding: {}"));

  const MailKind* kind = nullptr;
  std::string_view payload;
  // An entry with no template is treated as a one-time-code mail.
  if (entry.Template.empty() || entry.Template == kOTPMailTemplate) {
    kind = &kOTPMail;
    payload = entry.OTP;
  } else if (entry.Template == kInvitationMailTemplate) {
    kind = &kInvitationMail;
    payload = entry.Invitation;
  } else {
    return base::Fail(base::Error::New("unsupported Torvex mail template"));
  }
  if (payload.empty()) return base::Fail(base::Error::New(std::string(kind->missing_payload)));

  // The footer is chosen at run time, so fmt cannot check it while compiling; it may hold no
  // placeholder beyond the one for the expiry.
  const std::string footer =
      fmt::format(fmt::runtime(kind->footer), base::FormatUTCSeconds(job.ExpiresAt));
  const std::string text = fmt::format("{}\r\n\r\n{}\r\n\r\n{}\r\n", kind->intro, payload, footer);
  const std::string html = renderMailHTML(kind->intro, payload, footer, *brand);
  base::Result<MailBody> body = buildMailBody(entry.MessageID, text, html, *brand);
  if (!body) return base::Fail(body.error());
  // The body's content type ends the header block and carries the boundary used inside the body,
  // so both must come from the same buildMailBody result. The empty line after it separates
  // headers from body.
  return fmt::format(
      "From: Torvex <{}>\r\nTo: <{}>\r\nDate: {}\r\nMessage-ID: <{}@{}>\r\nSubject: {}\r\n"
      "Auto-Submitted: auto-generated\r\nMIME-Version: 1.0\r\nContent-Type: {}\r\n\r\n{}",
      *from, *to, base::FormatRFC5322(entry.CreatedAt), entry.MessageID,
      base::ToLowerASCII(message_id_domain), kind->subject, body->content_type, body->body);
}

}  // namespace torvex::onboarding
