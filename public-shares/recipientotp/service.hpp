// One-time codes for invited recipients: a code mailed to the invited
// address proves that whoever holds the invitation link also reads that
// mailbox. The code is never stored: it is recomputed from the key, the
// channel, the invitation's hash and the epoch of a small state record.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "pkg/repoworker/public_share_outbox.hpp"
#include "public-shares/channel/store.hpp"
#include "public-shares/recipientotp/records.hpp"
#include "public-shares/storage/sweep_result.hpp"

namespace torvex::publicshares::recipientotp {

extern const base::Error ErrDenied;      // "recipient OTP request denied"
extern const base::Error ErrSendBudget;  // "recipient OTP send budget exhausted"

// The fixed label of the code's MAC (36 bytes); changing it changes every
// code of the stored epochs.
inline constexpr std::string_view kCodeLabel = "torvex.public-share-recipient-otp/v1";

struct Request {
  std::string Alias;
  std::string Slug;
  std::string Invitation;
  std::string Email;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    return std::tuple{Member("alias", &Request::Alias), Member("slug", &Request::Slug),
                      Member("invitation", &Request::Invitation),
                      Member("email", &Request::Email, kOmitEmpty)};
  }
};

struct VerifyRequest {
  std::string Alias;
  std::string Slug;
  std::string Invitation;
  std::string Email;
  std::string Code;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using V = VerifyRequest;
    return std::tuple{Member("alias", &V::Alias), Member("slug", &V::Slug),
                      Member("invitation", &V::Invitation), Member("email", &V::Email, kOmitEmpty),
                      Member("code", &V::Code)};
  }
};

struct Grant {
  std::string InvitationSHA256;
  std::string Epoch;
  base::Time ExpiresAt;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("invitation_sha256", &Grant::InvitationSHA256),
                      Member("epoch", &Grant::Epoch), Member("expires_at", &Grant::ExpiresAt)};
  }
  friend bool operator==(const Grant&, const Grant&) = default;
};

struct Service {
  std::string Root;  // <state root>/recipient-otp, absolute
  std::string Key;   // at least 32 bytes
  std::shared_ptr<const channel::Store> Channels;
  repoworker::PublicShareOutbox Outbox;
  base::Duration TTL{};                 // 300 s when zero or negative
  base::Duration Cooldown{};            // 30 s
  std::int64_t MaxAttempts = 0;         // 5
  std::int64_t SendsPerInvitation = 0;  // 5; at most 1000
  std::int64_t SendsPerChannel = 0;     // 50; at most 100,000
  std::function<base::Time()> Now;      // empty: the system clock
  // Test seam: called after each of a request's writes (1 epoch, 2 budget
  // entry, 3 job).
  std::function<void(int)> AfterWrite;

  // Mails the invitation's code unless a resend delay forbids it (then
  // nothing happens and success is returned).
  [[nodiscard]] base::Error RequestCode(const Request& request) const;
  [[nodiscard]] base::Result<Grant> Verify(const VerifyRequest& request) const;
  // Removes expired and orphaned states, stray temporary files, aged-out
  // budgets and empty channel directories; skips the pass when the lock is
  // held.
  [[nodiscard]] storage::SweepOutcome Sweep(const base::Context& ctx, base::Time now) const;

  // Internals, open to tests.
  struct found {
    channel::Record record;  // a share record, or an upload channel's id, alias and slug
    bool upload = false;
    channel::RecipientCredential credential;
    std::string invitation_sha256;
  };
  [[nodiscard]] base::Error validate() const;
  [[nodiscard]] base::Result<found> recipient(std::string_view alias, std::string_view slug,
                                              std::string_view invitation,
                                              std::string_view email) const;
  [[nodiscard]] std::string code(const state& s) const;
  [[nodiscard]] bool invitationLive(std::string_view channel_id, std::string_view hash,
                                    base::Error& failure) const;
  [[nodiscard]] storage::SweepOutcome sweepChannel(const base::Context& ctx,
                                                   const std::string& channel_id,
                                                   base::Time now) const;
  [[nodiscard]] base::Error sweepBudget(const std::string& channel_id, base::Time now) const;
  [[nodiscard]] std::string lockPath() const { return Root + "/.lock"; }
  [[nodiscard]] std::string channelDir(std::string_view id) const {
    return Root + "/" + std::string(id);
  }
  [[nodiscard]] base::Duration ttl() const;
  [[nodiscard]] base::Duration cooldown() const;
  [[nodiscard]] std::int64_t maxAttempts() const { return MaxAttempts > 0 ? MaxAttempts : 5; }
  [[nodiscard]] base::Time now() const;
};

}  // namespace torvex::publicshares::recipientotp
