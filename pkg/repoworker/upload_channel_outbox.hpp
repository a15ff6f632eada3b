// The upload channel invitation mails: one job per recipient, claimed under
// a lease by a deliverer and finished with its outcome.
//
//   <Root>/.lock                    the outbox lock
//   <Root>/<message_id>.json        UploadChannelMailJob
//   <Root>/sent/<message_id>.json   {"digest": ...}, receipt of a sent resend job
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include <functional>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "pkg/repoworker/channel_mail_claim.hpp"
#include "public-shares/channel/store.hpp"

namespace torvex::repoworker {

inline constexpr std::string_view kUploadChannelMailSchema = "torvex.upload-channel-mail/v1";

inline constexpr std::string_view kUploadMailPending = "pending";
inline constexpr std::string_view kUploadMailSending = "sending";
inline constexpr std::string_view kUploadMailFailed = "failed";

// "upload channel mail attempt is stale"
extern const base::Error ErrUploadChannelMailStale;
// "stored upload channel mail job is invalid"
extern const base::Error ErrUploadChannelMailJobInvalid;

struct UploadChannelMailJob {
  std::string invitation_message;
  std::string resend_operation_id;
  std::string schema;
  std::string message_id;
  std::string channel_id;
  std::string alias;
  std::string slug;
  std::string delivery_address;
  std::string invitation;  // the clear token of the link
  std::string state;
  std::string attempt_id;
  base::Time lease_until;  // zero when no lease is held
  base::Time created_at;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using J = UploadChannelMailJob;
    return std::tuple{Member("invitation_message", &J::invitation_message, kOmitEmpty),
                      Member("resend_operation_id", &J::resend_operation_id, kOmitEmpty),
                      Member("schema", &J::schema),
                      Member("message_id", &J::message_id),
                      Member("channel_id", &J::channel_id),
                      Member("alias", &J::alias),
                      Member("slug", &J::slug),
                      Member("delivery_address", &J::delivery_address),
                      Member("invitation", &J::invitation),
                      Member("state", &J::state),
                      Member("attempt_id", &J::attempt_id, kOmitEmpty),
                      Member("lease_until", &J::lease_until),
                      Member("created_at", &J::created_at)};
  }
  friend bool operator==(const UploadChannelMailJob&, const UploadChannelMailJob&) = default;
};

// The job rules every stored job meets.
base::Error validateUploadChannelMail(const UploadChannelMailJob& job);

// SHA-256 (hex) of the job without its delivery state: two jobs with equal
// digests are the same mail.
std::string uploadMailDigest(UploadChannelMailJob job);

// A stored job from its text: decoded and checked, else
// ErrUploadChannelMailJobInvalid.
base::Result<UploadChannelMailJob> decodeUploadChannelMail(std::string_view text);

struct UploadChannelClaim {
  UploadChannelMailJob job;
  bool found = false;
};

// Whether two jobs have the same identity digest: the same mail.
bool sameUploadMail(const UploadChannelMailJob& a, const UploadChannelMailJob& b);

// Hands the invitation tokens an upload channel operation issued to the mail.
class UploadTokenDeliverer {
 public:
  virtual ~UploadTokenDeliverer() = default;
  [[nodiscard]] virtual base::Error DeliverUploadTokens(
      const base::Context& ctx, const publicshares::channel::UploadRecord& record,
      const std::vector<publicshares::channel::Delivery>& deliveries) const = 0;
};

struct UploadChannelOutbox : UploadTokenDeliverer {
  std::string Root;  // <public share state root>/upload-outbox, absolute
  std::function<base::Time()> Now;  // empty: the system clock

  UploadChannelOutbox() = default;
  explicit UploadChannelOutbox(std::string root) : Root(std::move(root)) {}

  // One invitation job per delivery, all made at one clock reading; the
  // first failure stops the batch and the jobs queued before it stay.
  [[nodiscard]] base::Error DeliverUploadTokens(
      const base::Context& ctx, const publicshares::channel::UploadRecord& record,
      const std::vector<publicshares::channel::Delivery>& deliveries) const override;
  // Checks the job and writes it unless the same mail is queued or was sent.
  [[nodiscard]] base::Error queue(const UploadChannelMailJob& job) const;
  [[nodiscard]] base::Time now() const;

  // The first claimable job in name order, leased until now + lease.
  [[nodiscard]] base::Result<UploadChannelClaim> Claim(base::Time now, base::Duration lease,
                                                       const ChannelMailClaimScope& scope = {}) const;
  // Accepted by the relay: the job is gone (a resend job leaves its receipt).
  [[nodiscard]] base::Error MarkSent(std::string_view message_id, std::string_view attempt_id) const;
  // A temporary failure: back to "pending".
  [[nodiscard]] base::Error MarkFailed(std::string_view message_id,
                                       std::string_view attempt_id) const;
  // A permanent failure: "failed", kept.
  [[nodiscard]] base::Error MarkRejected(std::string_view message_id,
                                         std::string_view attempt_id) const;

  // The digest of a sent resend job's receipt; ErrNotExist when there is none.
  [[nodiscard]] base::Result<std::string> sentDigest(std::string_view message_id) const;

 private:
  [[nodiscard]] base::Error finish(std::string_view message_id, std::string_view attempt_id,
                                   std::string_view outcome) const;
};

// The invitation message of a claimed job, lines ended by CR LF.
base::Result<std::string> RenderUploadChannelMail(std::string_view sender,
                                                  std::string_view message_id_domain,
                                                  std::string_view base_url,
                                                  const UploadChannelMailJob& job);

}  // namespace torvex::repoworker
