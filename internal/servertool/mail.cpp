/*
 * Delivers at most one queued mail per call by walking a chain of outboxes. A step claims a job,
 * renders it, submits it through mailSubmit() and records the outcome under the attempt id of that
 * claim. A store with nothing pending passes the call on, in the order onboarding, realm removal,
 * data erasure, upload channel, and an error on the way ends the walk. The out stream carries the
 * one-line result record, err the diagnostics, and the returned status sums up the call.
 */
#include "internal/servertool/mail.hpp"

#include <map>
#include <string>

#include "base/sysexits.hpp"
#include "base/time.hpp"
#include "internal/servertool/common.hpp"
#include "pkg/onboarding/errors.hpp"
#include "pkg/onboarding/mail.hpp"
#include "pkg/repoworker/data_erasure.hpp"
#include "pkg/repoworker/realm_removal.hpp"
#include "pkg/repoworker/upload_channel_outbox.hpp"
#include "pkg/smtpsubmit/error.hpp"
#include "pkg/talk/diagnostic.hpp"

namespace torvex::servertool {

namespace {

// Passed to the claim of all four outboxes. The batch pass in mail_passes.cpp claims from the same
// upload channel outbox with the same 300 seconds.
constexpr auto kStale = std::chrono::seconds(300);
constexpr std::string_view kMailResultSchema = "torvex.mail-result/v1";

// The result record: members in name order, all text.
int PrintResult(std::ostream& out, std::string_view status, std::string_view kind,
                std::string_view message_id) {
  std::map<std::string, std::string> result{{"schema", std::string(kMailResultSchema)},
                                            {"status", std::string(status)}};
  // An empty value leaves its member out: an onboarding mail has no kind, and a no-work record
  // holds only schema and status.
  if (!kind.empty()) result["kind"] = std::string(kind);
  if (!message_id.empty()) result["message_id"] = std::string(message_id);
  base::Result<std::string> line = base::json::EncodeCompact(result, base::json::Html::kKeep);
  // A failed encoding skips the write, so this is true only when the line was encoded and
  // WriteResultLine returned no error.
  const bool written = line && !WriteResultLine(out, *line);
  // With no work a lost line costs nothing. After a submission it turns the status into 70,
  // although the mail is already recorded as accepted.
  if (status == "no_work") return base::kExitOK;
  return written ? base::kExitOK : base::kExitSoftware;
}

int NoWork(std::ostream& out) { return PrintResult(out, "no_work", "", ""); }

smtpsubmit::Request RequestFor(const serverconfig::Config& config, const std::string& to,
                               std::string message) {
  return smtpsubmit::Request{
      .EnvelopeFrom = config.SMTPFrom, .Recipient = to, .Message = std::move(message)};
}

// Submission with its failure recorded by `mark`(reason, permanent); the
// status of a failed step, or 0 when the relay took the message.
int SubmitAndRecord(std::ostream& err, std::string_view label, const serverconfig::Config& config,
                    const smtpsubmit::Request& request,
                    const std::function<base::Error(const std::string&, bool)>& mark) {
  base::Error sent = mailSubmit()(base::Background(), config.SMTP, request);
  if (!sent) return base::kExitOK;
  // This one answer sets both the mark and the status: a temporary failure calls mark(reason,
  // false) and returns 75, a permanent one calls mark(reason, true) and returns 69.
  const bool temporary = smtpsubmit::IsTemporary(sent);
  // If the store cannot record the failure, its error is printed in place of the submission error.
  // The status is then 75 even for a permanent refusal, because the store does not hold that
  // refusal.
  if (base::Error recorded = mark(sent.text(), !temporary)) {
    talk::WriteDiagnostic(err, std::string(label) + " record failure", recorded);
    return base::kExitTempFail;
  }
  talk::WriteDiagnostic(err, std::string(label) + " submit", sent);
  return temporary ? base::kExitTempFail : base::kExitUnavailable;
}

using ChainStep = int (*)(std::ostream&, std::ostream&, const serverconfig::Config&);

// The step of a removal store's outbox (realm removal confirmations, data
// erasure notices): both claim and mark by operation id; `next` runs when
// the outbox has nothing to send.
template <class Store, class Render>
int DeliverRemovalStoreMail(std::ostream& out, std::ostream& err,
                            const serverconfig::Config& config, const Store& store,
                            std::string_view label, std::string_view kind, Render render,
                            ChainStep next) {
  auto job = store.ClaimPendingMail(kStale);
  if (!job) {
    // ErrNotExist is how these stores report an empty outbox, and the only claim error that moves
    // the chain on. Any other error ends the call with 75, so a broken store is reported and not
    // passed over.
    if (job.error().is(base::ErrNotExist)) return next(out, err, config);
    talk::WriteDiagnostic(err, std::string(label) + " claim", job.error());
    return base::kExitTempFail;
  }
  base::Result<std::string> message = render(config.SMTPFrom, config.MessageIDDomain, *job);
  // A render failure counts as permanent: nothing is submitted and the status is 65, not the 75 of
  // a failure worth retrying.
  if (!message) {
    (void)store.markMail(job->operation_id, job->attempt_id, message.error().text(), true, false);
    talk::WriteDiagnostic(err, std::string(label) + " render", message.error());
    return base::kExitDataErr;
  }
  const int failed = SubmitAndRecord(
      err, label, config, RequestFor(config, job->delivery_address, *message),
      [&](const std::string& reason, bool permanent) {
        return store.markMail(job->operation_id, job->attempt_id, reason, permanent, false);
      });
  // A nonzero status means SubmitAndRecord has already marked the job or reported why it could
  // not, so nothing more is written here.
  if (failed) return failed;
  // An empty reason with the flags false and true is the success form of the mark. The relay
  // already holds the message by now, so a failure here gives 75 and no result line although the
  // mail went out.
  if (base::Error marked = store.markMail(job->operation_id, job->attempt_id, "", false, true)) {
    talk::WriteDiagnostic(err, std::string(label) + " record acceptance", marked);
    return base::kExitTempFail;
  }
  return PrintResult(out, "queued", kind, job->message_id);
}

}  // namespace

// Returns a reference to a function-local static, so assigning to the result replaces the
// submission for this chain and for the passes in mail_passes.cpp alike. The assignment is not
// synchronized with calls and must not overlap them.
MailSubmitFunc& mailSubmit() {
  static MailSubmitFunc submit = smtpsubmit::Submit;
  return submit;
}

int deliverPendingMail(const onboarding::Files& files, std::ostream& out, std::ostream& err,
                       const serverconfig::Config& config) {
  constexpr std::string_view kLabel = "torvex-mail";
  base::Result<onboarding::MailJob> job = files.ClaimPendingMail(kStale);
  if (!job) {
    // This store reports an empty outbox with its own ErrNotFound, not with the base::ErrNotExist
    // of the removal stores.
    if (job.error().is(onboarding::ErrNotFound)) return deliverPendingRealmRemovalMail(out, err, config);
    talk::WriteDiagnostic(err, std::string(kLabel) + " claim", job.error());
    return base::kExitTempFail;
  }
  const onboarding::MailOutboxEntry& entry = job->Entry;
  base::Result<std::string> message =
      onboarding::RenderMail(config.SMTPFrom, config.MessageIDDomain, *job, config.OperatorBranding);
  if (!message) {
    (void)files.MarkOutboxFailed(entry.MessageID, entry.AttemptID, message.error().text(), true);
    talk::WriteDiagnostic(err, std::string(kLabel) + " render", message.error());
    return base::kExitDataErr;
  }
  const int failed = SubmitAndRecord(
      err, kLabel, config, RequestFor(config, entry.DeliveryAddress, *message),
      [&](const std::string& reason, bool permanent) {
        return files.MarkOutboxFailed(entry.MessageID, entry.AttemptID, reason, permanent);
      });
  if (failed) return failed;
  if (base::Error marked = files.MarkOutboxQueued(entry.MessageID, entry.AttemptID)) {
    talk::WriteDiagnostic(err, std::string(kLabel) + " record acceptance", marked);
    return base::kExitTempFail;
  }
  return PrintResult(out, "queued", "", entry.MessageID);
}

int deliverPendingRealmRemovalMail(std::ostream& out, std::ostream& err,
                                   const serverconfig::Config& config) {
  const std::string& results = config.Repositories.ResultsRoot;
  // An empty results root ends the chain here with a no-work result, so the later steps are not
  // tried.
  if (results.empty()) return NoWork(out);
  repoworker::RealmRemovalStore store;
  store.Root = results + "/realm-removals";
  return DeliverRemovalStoreMail(out, err, config, store, "torvex-mail realm removal",
                                 "realm_removal_confirmation", repoworker::RenderRealmRemovalMail,
                                 deliverPendingDataErasureMail);
}

int deliverPendingDataErasureMail(std::ostream& out, std::ostream& err,
                                  const serverconfig::Config& config) {
  // The root is joined without a test for empty, which would give "/data-erasure". The chain has
  // ruled that out one step earlier; a direct caller must do so itself.
  repoworker::DataErasureStore store;
  store.Root = config.Repositories.ResultsRoot + "/data-erasure";
  return DeliverRemovalStoreMail(out, err, config, store, "torvex-mail data erasure",
                                 "data_erasure_completion",
                                 repoworker::RenderDataErasureCompletionMail,
                                 deliverOneUploadChannelMail);
}

int deliverOneUploadChannelMail(std::ostream& out, std::ostream& err,
                                const serverconfig::Config& config) {
  constexpr std::string_view kLabel = "torvex-mail upload channel";
  const std::string state_root =
      config.PublicShares.EffectiveStateRoot(config.Repositories.ResultsRoot);
  // Appending to these values would give "/upload-outbox" or a path relative to the current
  // directory, so both count as no work.
  if (state_root.empty() || state_root == ".") return NoWork(out);
  const repoworker::UploadChannelOutbox outbox{state_root + "/upload-outbox"};
  base::Result<repoworker::UploadChannelClaim> claim =
      outbox.Claim(base::Clock::SystemNow(), kStale);
  // This outbox reports emptiness through the found flag, so an error here is a real failure. As
  // the last step it answers an empty outbox with the no-work record.
  if (!claim) {
    talk::WriteDiagnostic(err, std::string(kLabel) + " claim", claim.error());
    return base::kExitTempFail;
  }
  if (!claim->found) return NoWork(out);
  const repoworker::UploadChannelMailJob& job = claim->job;
  base::Result<std::string> message = repoworker::RenderUploadChannelMail(
      config.SMTPFrom, config.MessageIDDomain, config.PublicShares.BaseURL, job);
  if (!message) {
    (void)outbox.MarkFailed(job.message_id, job.attempt_id);
    talk::WriteDiagnostic(err, std::string(kLabel) + " render", message.error());
    return base::kExitDataErr;
  }
  const int failed = SubmitAndRecord(
      err, kLabel, config, RequestFor(config, job.delivery_address, *message),
      [&](const std::string&, bool permanent) {
        // Neither mark takes a reason, so the text is dropped here and only the choice between
        // rejected and failed reaches the outbox.
        return permanent ? outbox.MarkRejected(job.message_id, job.attempt_id)
                         : outbox.MarkFailed(job.message_id, job.attempt_id);
      });
  if (failed) return failed;
  if (base::Error marked = outbox.MarkSent(job.message_id, job.attempt_id)) {
    talk::WriteDiagnostic(err, std::string(kLabel) + " record acceptance", marked);
    return base::kExitTempFail;
  }
  return PrintResult(out, "queued", "upload_channel_invitation", job.message_id);
}

}  // namespace torvex::servertool
