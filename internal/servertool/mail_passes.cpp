/*
 * Drains the public share and upload channel outboxes in batches. A pass claims a job, renders and
 * submits it, sorts the outcome into a Verdict and writes that back under the claim's attempt id
 * before it claims again. The claim scope carries the ids of jobs refused for now from one claim
 * to the next. The loop sets up its sandbox once and then runs both passes in turn with a pause
 * after them, while the step after a control request runs the one-shot chain once and then the
 * public share pass alone.
 */
#include "internal/servertool/mail_passes.hpp"

#include <unistd.h>

#include <cerrno>
#include <set>
#include <sstream>
#include <streambuf>
#include <string_view>
#include <thread>

#include "base/strings.hpp"
#include "base/sysexits.hpp"
#include "base/time.hpp"
#include "internal/durable/dirs.hpp"
#include "internal/obsandbox/sandbox.hpp"
#include "internal/servertool/mail.hpp"
#include "internal/servertool/profile.hpp"
#include "pkg/onboarding/files.hpp"
#include "pkg/repoworker/public_share_outbox.hpp"
#include "pkg/repoworker/upload_channel_outbox.hpp"
#include "pkg/smtpsubmit/error.hpp"
#include "pkg/talk/diagnostic.hpp"

namespace torvex::servertool {

namespace {

constexpr auto kLease = std::chrono::seconds(300);
// Used for the loop's bootstrap, for its profile and for the step after a control request, so
// whatever a pass does at run time has to fit this one list.
constexpr std::string_view kMailPromises = "stdio rpath wpath cpath fattr flock inet dns";

// Unbuffered writes to a descriptor the caller keeps open.
class FdBuf : public std::streambuf {
 public:
  explicit FdBuf(int fd) : fd_(fd) {}

 protected:
  int_type overflow(int_type c) override {
    // eof carries no character to write. The answer has to be something other than eof, since eof
    // would tell the stream that the write failed.
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }
  // write may take fewer bytes than asked: if it takes 6 of 10, the next turn asks for 4 from s +
  // 6. An interrupted call is repeated. Any other error, or a zero, ends the loop, and the short
  // count tells the stream that output failed.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::streamsize done = 0;
    while (done < n) {
      const ssize_t w = ::write(fd_, s + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += w;
    }
    return done;
  }

 private:
  int fd_;
};

// What became of one submission, as the pass acts on it.
enum class Verdict {
  kSent,
  kRefusedForGood,   // this mail will never be accepted: set it aside for good
  kRefusedForNow,    // this mail was refused for now: retry it in a later pass
  kRelayFailure,     // the relay or the settings failed: later jobs would fail alike
};

// Only a refusal of this very mail speaks about the job: a failed
// connection, TLS or login would refuse every later mail the same way.
Verdict Judge(const base::Error& failure) {
  if (!failure) return Verdict::kSent;
  const smtpsubmit::Error* e = failure.as<smtpsubmit::Error>();
  // An error without SMTP details says nothing about the message itself, so it counts against the
  // relay and the settings.
  if (e == nullptr) return Verdict::kRelayFailure;
  // data_write speaks about the mail only when the failure is permanent. A temporary rcpt_to
  // failure gives kRefusedForNow and a permanent one kRefusedForGood, while a permanent failure at
  // a stage not listed here is still kRelayFailure.
  const bool this_mail = e->Stage == "request" || e->Stage == "rcpt_to" ||
                         e->Stage == "data_result" ||
                         (e->Stage == "data_write" && !e->Temporary);
  if (!this_mail) return Verdict::kRelayFailure;
  return e->Temporary ? Verdict::kRefusedForNow : Verdict::kRefusedForGood;
}

// Takes the render result whole, so a render failure comes back before anything is sent. Callers
// tell it from a submission failure by its not being an smtpsubmit::Error.
base::Error Submit(const serverconfig::Config& config, const std::string& to,
                   base::Result<std::string> message) {
  if (!message) return message.error();
  return mailSubmit()(base::Background(), config.SMTP,
                      smtpsubmit::Request{.EnvelopeFrom = config.SMTPFrom,
                                          .Recipient = to,
                                          .Message = std::move(*message)});
}

void WriteJobLine(std::ostream& err, std::string_view what, std::string_view message_id,
                  const base::Error& failure) {
  err << what << " " << message_id << ": " << failure.text() << "\n";
  err.flush();
}

base::Error Undone(std::string_view what, const base::Error& failure, std::string_view step,
                   const base::Error& err) {
  // The store's error is the one wrapped; the failure that came first is kept only as text, so the
  // message tells both why the mail was not sent and why its job could not be updated.
  return base::Wrapf(err, "{} failed ({}), {} failed: {}", what, failure.text(), step);
}

}  // namespace

std::function<void(base::Duration)> publicShareMailSleep = [](base::Duration d) {
  std::this_thread::sleep_for(d);
};

base::Error deliverPendingPublicShareMail(std::ostream& err, const serverconfig::Config& config) {
  using repoworker::PublicShareMailOutcome;
  constexpr std::string_view kWhat = "public share mail";
  if (!config.PublicShares.Enabled) return {};
  repoworker::PublicShareOutbox outbox;
  outbox.Root = config.PublicShares.EffectiveStateRoot(config.Repositories.ResultsRoot) + "/outbox";
  repoworker::ChannelMailClaimScope scope;
  // Gathers the names reported by all claims of the pass. Being a set, it lists a name once
  // however many claims report it, and in sorted order.
  std::set<std::string> invalid;
  for (int n = 0;; ++n) {
    // n counts the jobs claimed so far, expired and refused ones included. After turns 0 to 127 it
    // is 128, and this probe runs in place of another claim: exactly 128 jobs end well, a further
    // waiting one is an error.
    if (n == kMailBatchLimit) {
      // Only a job still waiting makes the batch too large.
      scope.look_only = true;
      base::Result<repoworker::PublicShareClaim> left =
          outbox.Claim(base::Clock::SystemNow(), kLease, scope);
      if (!left) return left.error();
      if (left->claimed) return base::Error::New("public share mail batch exceeds 128 messages");
      break;
    }
    base::Result<repoworker::PublicShareClaim> claim =
        outbox.Claim(base::Clock::SystemNow(), kLease, scope);
    if (!claim) return claim.error();
    // Collected before the test for a claimed job, so that names from a claim that yields no job
    // are kept too.
    invalid.insert(claim->invalid.begin(), claim->invalid.end());
    if (!claim->claimed) break;
    const repoworker::PublicShareMailJob& job = claim->job;
    // An OTP mail past its expiry is finished with the outcome of a delivered one and never
    // submitted. The negated comparison makes the very moment of expires_at count as expired;
    // other kinds are not tested for expiry here.
    if (job.effectiveKind() == repoworker::kPublicShareMailOTP &&
        !(base::Clock::SystemNow() < job.expires_at)) {
      if (base::Error e = outbox.finish(job.message_id, job.attempt_id, PublicShareMailOutcome::kSent)) {
        return e;
      }
      continue;
    }
    const base::Error failure =
        Submit(config, job.delivery_address,
               repoworker::RenderPublicShareMail(config.SMTPFrom, config.MessageIDDomain,
                                                 config.PublicShares.BaseURL, job));
    // A rendering failure comes from the settings (the job was checked at
    // its claim), so it ends the pass like a relay failure.
    const Verdict verdict = failure && !failure.as<smtpsubmit::Error>() ? Verdict::kRelayFailure
                                                                         : Judge(failure);
    if (verdict == Verdict::kSent) {
      // The relay has already taken the mail, so a failure to record that ends the pass at once,
      // before another job is claimed.
      if (base::Error e = outbox.finish(job.message_id, job.attempt_id, PublicShareMailOutcome::kSent)) {
        return e;
      }
      continue;
    }
    if (verdict == Verdict::kRefusedForGood) {
      if (base::Error e =
              outbox.finish(job.message_id, job.attempt_id, PublicShareMailOutcome::kDropped)) {
        return Undone(kWhat, failure, "drop", e);
      }
      WriteJobLine(err, kWhat, job.message_id, failure);
      continue;
    }
    // Both remaining verdicts put the job back first. Only then do they part: a relay failure ends
    // the pass, since later jobs would meet it too, while a refusal for now lets the pass go on.
    if (base::Error e = outbox.finish(job.message_id, job.attempt_id, PublicShareMailOutcome::kPending)) {
      return Undone(kWhat, failure, "reset", e);
    }
    WriteJobLine(err, kWhat, job.message_id, failure);
    if (verdict == Verdict::kRelayFailure) return failure;
    // The job is pending again, so without this entry a later claim of the same pass could hand it
    // out once more.
    scope.passed_over.insert(job.message_id);
  }
  // Invalid jobs do not hold up the others; they become an error only when the pass reaches its
  // end. An earlier return reports its own error and leaves these names out.
  if (!invalid.empty()) {
    std::string names;
    for (const std::string& name : invalid) names += (names.empty() ? "" : ", ") + name;
    return base::Wrapf(repoworker::ErrPublicShareMailJobInvalid, "{}: {}",
                       repoworker::ErrPublicShareMailJobInvalid.text(), names);
  }
  return {};
}

base::Error deliverPendingUploadChannelMail(std::ostream& err, const serverconfig::Config& config) {
  constexpr std::string_view kWhat = "upload channel mail";
  // Either setting can supply the state root, so only both being empty makes the pass do nothing.
  // PublicShares.Enabled is not consulted here, unlike in the public share pass.
  if (config.Repositories.ResultsRoot.empty() && config.PublicShares.StateRoot.empty()) return {};
  const repoworker::UploadChannelOutbox outbox{
      config.PublicShares.EffectiveStateRoot(config.Repositories.ResultsRoot) + "/upload-outbox"};
  repoworker::ChannelMailClaimScope scope;
  for (int n = 0;; ++n) {
    // The same probe as in the public share pass. No invalid names are gathered here, so it can
    // return directly.
    if (n == kMailBatchLimit) {
      scope.look_only = true;
      base::Result<repoworker::UploadChannelClaim> left =
          outbox.Claim(base::Clock::SystemNow(), kLease, scope);
      if (!left) return left.error();
      if (left->found) return base::Error::New("upload channel mail batch exceeds 128 messages");
      return {};
    }
    base::Result<repoworker::UploadChannelClaim> claim =
        outbox.Claim(base::Clock::SystemNow(), kLease, scope);
    if (!claim) return claim.error();
    if (!claim->found) return {};
    const repoworker::UploadChannelMailJob& job = claim->job;
    const base::Error failure =
        Submit(config, job.delivery_address,
               repoworker::RenderUploadChannelMail(config.SMTPFrom, config.MessageIDDomain,
                                                   config.PublicShares.BaseURL, job));
    const Verdict verdict = failure && !failure.as<smtpsubmit::Error>() ? Verdict::kRelayFailure
                                                                         : Judge(failure);
    if (verdict == Verdict::kSent) {
      if (base::Error e = outbox.MarkSent(job.message_id, job.attempt_id)) return e;
      continue;
    }
    if (verdict == Verdict::kRefusedForGood) {
      if (base::Error e = outbox.MarkRejected(job.message_id, job.attempt_id)) {
        return Undone(kWhat, failure, "reject", e);
      }
      WriteJobLine(err, kWhat, job.message_id, failure);
      continue;
    }
    // MarkFailed takes the place that the kPending outcome has in the public share pass, which is
    // why a failure to store it is reported as a failed reset.
    if (base::Error e = outbox.MarkFailed(job.message_id, job.attempt_id)) {
      return Undone(kWhat, failure, "reset", e);
    }
    WriteJobLine(err, kWhat, job.message_id, failure);
    if (verdict == Verdict::kRelayFailure) return failure;
    scope.passed_over.insert(job.message_id);
  }
}

int runPublicShareMailLoop(const std::string& config_path, std::ostream& err) {
  // The sandbox starts before the configuration and its SMTP secret are read. The profile with its
  // paths has to wait, because the state root is known only from that configuration.
  if (base::Error e = sandboxBegin(kMailPromises)) {
    talk::WriteDiagnostic(err, "torvex-mail public sandbox bootstrap", e);
    return base::kExitSoftware;
  }
  base::Result<serverconfig::Config> config = serverconfig::LoadFor(config_path, serverconfig::SecretSMTP);
  if (!config) {
    talk::WriteDiagnostic(err, "torvex-mail public config", config.error());
    return base::kExitConfig;
  }
  if (!config->PublicShares.Enabled) {
    talk::WriteDiagnostic(err, "torvex-mail public config",
                          base::Error::New("public shares are disabled"));
    return base::kExitConfig;
  }
  const std::string state_root =
      config->PublicShares.EffectiveStateRoot(config->Repositories.ResultsRoot);
  // Created before the profile is applied, because the profile names this directory itself and not
  // the parent in which it would have to be made.
  if (base::Error e = durable::MkdirAll(state_root, 0700)) {
    talk::WriteDiagnostic(err, "torvex-mail public state", e);
    return base::kExitConfig;
  }
  // Both outboxes lie under state_root, so one rwc entry serves the two passes. The resolver and
  // hosts files are needed to look up the relay's name.
  const obsandbox::Profile profile{"torvex-mail/public-loop", std::string(kMailPromises),
                                   {{"public-share-state", state_root, "rwc"},
                                    {"resolver", "/etc/resolv.conf", "r"},
                                    {"hosts", "/etc/hosts", "r"}}};
  if (base::Error e = sandboxApply(profile)) {
    talk::WriteDiagnostic(err, "torvex-mail public sandbox", e);
    return base::kExitSoftware;
  }
  for (;;) {
    // Set anew in each cycle, so one cycle without errors brings the pause back from 10 seconds to
    // 1. The second pass runs even if the first has failed.
    base::Duration wait = std::chrono::seconds(1);
    if (base::Error e = deliverPendingPublicShareMail(err, *config)) {
      talk::WriteDiagnostic(err, "torvex-mail public delivery", e);
      wait = std::chrono::seconds(10);
    }
    if (base::Error e = deliverPendingUploadChannelMail(err, *config)) {
      talk::WriteDiagnostic(err, "torvex-mail upload channel delivery", e);
      wait = std::chrono::seconds(10);
    }
    publicShareMailSleep(wait);
  }
}

base::Error deliverMailAfterControl(int err_fd, const serverconfig::Config& config) {
  FdBuf buf(err_fd);
  std::ostream err(&buf);
  // Comes before the repository is checked and opened, so all the work below already runs under
  // the mail promises.
  if (base::Error e = sandboxNarrow(kMailPromises)) {
    return base::Wrapf(e, "narrow sandbox for mail: {}");
  }
  const onboarding::Access access{.Areas = onboarding::AreaAll};
  if (base::Error e = onboarding::CheckExisting(config.Root, access)) {
    return base::Wrapf(e, "prepare mail repository: {}");
  }
  base::Result<onboarding::Files> files = onboarding::OpenPrepared(config.Root, access, config.Onboarding);
  if (!files) {
    return base::Wrapf(files.error(), "open mail repository: {}");
  }
  // The caller supplies only a descriptor for diagnostics, so the result record has nowhere to go
  // and the status alone is used.
  std::ostringstream discarded;
  const int status = deliverPendingMail(*files, discarded, err, config);
  // Any nonzero status, a permanent refusal included, ends the step before the public share pass.
  // An empty chain returns 0 and goes on.
  if (status != base::kExitOK) {
    return base::Error::New("mail delivery exited with status " + std::to_string(status));
  }
  return deliverPendingPublicShareMail(err, config);
}

}  // namespace torvex::servertool
