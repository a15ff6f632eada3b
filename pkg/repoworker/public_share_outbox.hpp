// The delivery side of the public share outbox: jobs are claimed under a
// lease, rendered and submitted outside the lock, and finished with their
// outcome by the attempt that claimed them.
//
//   <Root>/.lock                    the outbox lock
//   <Root>/<message_id>.json        PublicShareMailJob
//   <Root>/sent/<message_id>.json   {"digest": ...}, receipt of a sent resend job
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "pkg/repoworker/channel_mail_claim.hpp"
#include "pkg/repoworker/public_share_mail.hpp"
#include "public-shares/channel/store.hpp"

namespace torvex::repoworker {

// "public share mail attempt is stale"
extern const base::Error ErrPublicShareMailStale;

struct PublicShareClaim {
  PublicShareMailJob job;
  bool claimed = false;
  // File names of the unreadable or invalid jobs the claim passed over.
  std::vector<std::string> invalid;
};

enum class PublicShareMailOutcome {
  kSent,     // removed, a resend job leaving its receipt
  kPending,  // back to "pending" for a later pass
  kDropped,  // removed without receipt: the relay refused this mail for good
};

// Hands the invitation tokens a share operation issued to the mail.
class PublicShareTokenDeliverer {
 public:
  virtual ~PublicShareTokenDeliverer() = default;
  [[nodiscard]] virtual base::Error DeliverPublicShareTokens(
      const base::Context& ctx, const publicshares::channel::Record& record,
      const std::vector<publicshares::channel::Delivery>& deliveries) const = 0;
};

struct PublicShareOutbox : PublicShareTokenDeliverer {
  std::string Root;                 // <public share state root>/outbox, absolute
  std::function<base::Time()> Now;  // empty: the system clock

  // One invitation job per delivery, in order; the first failure stops the
  // batch and the jobs queued before it stay. `ctx` is not consulted: the
  // outbox lock is waited for without a limit.
  [[nodiscard]] base::Error DeliverPublicShareTokens(
      const base::Context& ctx, const publicshares::channel::Record& record,
      const std::vector<publicshares::channel::Delivery>& deliveries) const override;
  // One recipient code job for the address under the invitation it
  // presented.
  [[nodiscard]] base::Error DeliverRecipientOTP(const publicshares::channel::Record& record,
                                                std::string_view address,
                                                std::string_view invitation,
                                                std::string_view epoch, std::string_view code,
                                                base::Time activated_at,
                                                base::Time expires_at) const;
  // Checks the job and writes it unless the same mail is queued or was sent.
  [[nodiscard]] base::Error queue(const PublicShareMailJob& job) const;
  // The clock in UTC.
  [[nodiscard]] base::Time now() const;

  // The first claimable job in name order, leased until now + lease.
  // Unreadable or invalid jobs are left untouched and named in `invalid`.
  [[nodiscard]] base::Result<PublicShareClaim> Claim(base::Time now, base::Duration lease,
                                                     const ChannelMailClaimScope& scope = {}) const;
  // Records the outcome of the attempt that holds the job.
  [[nodiscard]] base::Error finish(std::string_view message_id, std::string_view attempt_id,
                                   PublicShareMailOutcome outcome) const;
  // The stored job, checked; ErrPublicShareMailJobInvalid when it is not one.
  [[nodiscard]] base::Result<PublicShareMailJob> load(const std::string& path) const;
};

// The mail of a claimed job, lines ended by CR LF. An "otp" job's expiry is
// written in this process's time zone.
base::Result<std::string> RenderPublicShareMail(std::string_view from, std::string_view domain,
                                                std::string_view base_url,
                                                const PublicShareMailJob& job);

}  // namespace torvex::repoworker
