/*
 * Leads a visitor from a share address to a signed visit. A request that already carries a token
 * goes to the visit flow; otherwise the backend's entry answer picks the upload, recipient or
 * password step. The recipient and password steps both end in one function that signs the claims
 * and redirects with the token in the query. While a password is checked, scoped objects hold the
 * abuse guard's attempt and a process-wide check place, so each early return settles both.
 */
#include "public-shares/web/share_entry.hpp"

#include <optional>

#include "public-shares/gate/password.hpp"
#include "public-shares/visits/grant.hpp"
#include "public-shares/visits/subject.hpp"
#include "public-shares/visits/visit.hpp"
#include "public-shares/web/access_pages.hpp"
#include "public-shares/web/error_pages.hpp"
#include "public-shares/web/password_check_slot.hpp"
#include "public-shares/web/plain_answers.hpp"
#include "public-shares/web/share_urls.hpp"
#include "public-shares/web/step_form.hpp"
#include "public-shares/web/upload_entry.hpp"
#include "public-shares/web/visit_flow.hpp"

namespace torvex::publicshares::web {
namespace {

// Tells the abuse guard how an admitted attempt ended, exactly once: as
// not failed when the step ends before the password was checked.
class AttemptOutcome {
 public:
  explicit AttemptOutcome(std::optional<abuse::Finish> finish) : finish_(std::move(finish)) {}
  AttemptOutcome(const AttemptOutcome&) = delete;
  AttemptOutcome& operator=(const AttemptOutcome&) = delete;
  // Reports "not failed" unless decide already ran, as on a busy answer.
  ~AttemptOutcome() { decide(false); }

  void decide(bool failed) {
    if (!finish_) return;
    // Moved out and cleared before the call, so the later call from the destructor finds nothing
    // to report.
    abuse::Finish finish = std::move(*finish_);
    finish_.reset();
    finish(failed);
  }

 private:
  std::optional<abuse::Finish> finish_;
};

// A password check place, given back on every way out.
class CheckSlot {
 public:
  // Doesn't wait: with no place free, taken() is false and the destructor releases nothing.
  CheckSlot() : taken_(passwordCheckSlot.try_acquire()) {}
  CheckSlot(const CheckSlot&) = delete;
  CheckSlot& operator=(const CheckSlot&) = delete;
  ~CheckSlot() {
    if (taken_) passwordCheckSlot.release();
  }
  [[nodiscard]] bool taken() const { return taken_; }

 private:
  bool taken_;
};

// Signs the visit the entry answer admits and sends the visitor to
// `base` with it.
void admit(const Handler& h, base::HTTPResponse& w, const authority::Entry& entry,
           std::string subject, std::int64_t expires_at, const std::string& base,
           const std::string& invitation) {
  const visits::visit claims{
      1,         entry.Projection.ChannelID, entry.Revision, entry.ZizuzProof, std::move(subject),
      expires_at};
  base::Result<std::string> token = visits::signVisit(h.VisitKey, claims);
  // A signing failure looks to the visitor like an unknown share.
  if (!token) return renderNotFound(w, notFoundTemplate);
  seeOther(w, visitURL(base, *token, invitation));
}

}  // namespace

void Handler::entry(base::HTTPResponse& w, base::HTTPRequest& r, const std::string& alias,
                    const std::string& slug) const {
  if (r.method != "GET" && r.method != "POST") return renderNotFound(w, notFoundTemplate);
  const FormValues query = queryValues(r);
  const std::string invitation = invitationOf(query);
  const std::string token = firstValue(query, "v");
  // An empty "v" counts as no token.
  if (token.empty()) return freshEntry(*this, w, r, alias, slug, invitation);
  openVisit(*this, w, r, alias, slug, token, invitation, firstValue(query, "notice") == "select");
}

void freshEntry(const Handler& h, base::HTTPResponse& w, base::HTTPRequest& r,
                const std::string& alias, const std::string& slug, const std::string& invitation) {
  base::Result<authority::Entry> entry = h.Backend->Enter(r.ctx, alias, slug);
  // Not a share: perhaps an upload channel.
  if (!entry) return uploadEntry(h, w, r, alias, slug);
  // Checked before the password step, so that step sees just shares without recipients.
  if (!entry->Projection.Recipients.empty()) return recipientEntry(h, w, r, invitation, *entry);
  passwordStep(h).serve(w, r, alias, slug, *entry);
}

passwordStep::passwordStep(const Handler& h) : handler(h), authorize(gate::Authorize) {}

void passwordStep::serve(base::HTTPResponse& w, base::HTTPRequest& r, const std::string& alias,
                         const std::string& slug, const authority::Entry& entry) const {
  const channel::Projection& share = entry.Projection;
  std::string password;
  if (r.method == "POST") {
    base::Result<FormValues> form = readStepForm(r);
    // A bad form ends here, before the guard is asked, and so counts as no attempt.
    if (!form) return renderNotFound(w, notFoundTemplate);
    password = firstValue(*form, "password");
  }
  const bool protected_share = !share.PasswordHash.empty();
  // A GET on a protected share gets the form without using a guard attempt or a check place. An
  // open share goes on with an empty password.
  if (protected_share && r.method != "POST") return renderPassword(w, share);

  std::optional<abuse::Finish> finish;
  if (protected_share && handler.Abuse) {
    const std::optional<std::string> source = handler.Abuse->Source(r);
    if (!source) return passwordBusy(w);
    finish = handler.Abuse->Begin(*source);
    // The guard refuses for two reasons: a block with time left answers 429 with the wait,
    // anything else answers busy.
    if (!finish) {
      const base::Duration left = handler.Abuse->Blocked(*source);
      if (left > base::Duration::zero()) return sourceBlocked(w, left);
      return passwordBusy(w);
    }
  }
  // Declared before the slot, so on return the check place is given back first and the attempt is
  // closed after it.
  AttemptOutcome outcome(std::move(finish));
  std::optional<CheckSlot> slot;
  if (protected_share) {
    slot.emplace();
    if (!slot->taken()) return passwordBusy(w);
  }
  const base::Error denied = authorize(share, password);
  // Only a wrong password counts as a failure. Another error, such as an unusable verifier, is
  // refused but not held against the address.
  outcome.decide(denied.is(gate::ErrPasswordMismatch));
  if (denied) return renderNotFound(w, notFoundTemplate);
  const base::Time now = handler.now();
  admit(handler, w, entry, visits::policySubject(share), now.add(kVisitLifetime).unix_seconds(),
        shareAddress(alias, slug), "");
}

void recipientEntry(const Handler& h, base::HTTPResponse& w, base::HTTPRequest& r,
                    const std::string& invitation, const authority::Entry& entry) {
  const channel::Projection& share = entry.Projection;
  // Comes before the method and the form, so without an invitation no step is shown.
  if (invitation.empty()) return renderNotFound(w, notFoundTemplate);
  if (r.method != "POST") return renderRecipient(w, false, false, share);
  base::Result<FormValues> form = readStepForm(r);
  if (!form) return renderNotFound(w, notFoundTemplate);
  const std::string action = firstValue(*form, "action");
  if (action == "send") {
    // Whether a code went out is not told: the page is the same for an
    // unknown invitation.
    (void)h.Backend->RequestRecipientOTP(r.ctx, {share.Alias, share.Slug, invitation, ""});
    return renderRecipient(w, true, false, share);
  }
  if (action != "verify") return renderNotFound(w, notFoundTemplate);
  base::Result<recipientotp::Grant> grant = h.Backend->VerifyRecipientOTP(
      r.ctx, {share.Alias, share.Slug, invitation, "", firstValue(*form, "code")});
  // A grant that came back is still checked against this invitation and the clock; failing that
  // shows the same page as a wrong code.
  if (!grant || !visits::grantAccepted(grant->InvitationSHA256, grant->Epoch, grant->ExpiresAt,
                                       invitation, h.now())) {
    return renderRecipient(w, true, true, share);
  }
  // The visit ends with the grant, not after kVisitLifetime, and the redirect keeps the
  // invitation.
  admit(h, w, entry, visits::recipientSubject(invitation, grant->Epoch),
        grant->ExpiresAt.unix_seconds(), shareAddress(share.Alias, share.Slug), invitation);
}

}  // namespace torvex::publicshares::web
