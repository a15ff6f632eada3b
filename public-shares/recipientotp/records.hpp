// The stored records of the recipient code service, below its root:
//
//   .lock                                   serialises requests, checks, sweeps
//   <channel_id>/<invitation_sha256>.json   state: one invitation's epoch
//   <channel_id>/send-budget.json           sendBudget: the channel's mails
//   <channel_id>/.otp-<digits>.tmp          a record being written
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/confined_dir.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace torvex::publicshares::recipientotp {

inline constexpr std::string_view kStateSchema = "torvex.public-share-recipient-otp/v1";
inline constexpr std::string_view kBudgetSchema = "torvex.public-share-recipient-otp-budget/v1";
inline constexpr std::string_view kBudgetName = "send-budget.json";
inline constexpr std::string_view kTempPrefix = ".otp-";
inline constexpr std::size_t kBudgetLimit = 16u << 20;
inline constexpr std::size_t kMaxBudgetEntries = 100000;
inline constexpr std::size_t kStateLimit = 16384;
inline constexpr base::Duration kBudgetWindow = std::chrono::hours(24);

struct state {
  std::string Schema;
  std::string ChannelID;
  std::string InvitationSHA256;
  std::string Epoch;
  base::Time ActivatedAt;
  base::Time ExpiresAt;
  base::Time LastSentAt;  // zero until the epoch's first mail
  std::int64_t FailedAttempts = 0;

  static auto json_members() {
    using base::json::Member;
    using S = state;
    return std::tuple{Member("schema", &S::Schema),
                      Member("channel_id", &S::ChannelID),
                      Member("invitation_sha256", &S::InvitationSHA256),
                      Member("epoch", &S::Epoch),
                      Member("activated_at", &S::ActivatedAt),
                      Member("expires_at", &S::ExpiresAt),
                      Member("last_sent_at", &S::LastSentAt),
                      Member("failed_attempts", &S::FailedAttempts)};
  }
  friend bool operator==(const state&, const state&) = default;
};

struct budgetEntry {
  std::string InvitationSHA256;
  base::Time At;

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("invitation_sha256", &budgetEntry::InvitationSHA256),
                      Member("at", &budgetEntry::At)};
  }
  friend bool operator==(const budgetEntry&, const budgetEntry&) = default;
};

struct sendBudget {
  std::string Schema;
  std::string ChannelID;
  std::vector<budgetEntry> Sends;  // oldest first

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("schema", &sendBudget::Schema),
                      Member("channel_id", &sendBudget::ChannelID),
                      Member("sends", &sendBudget::Sends)};
  }
  friend bool operator==(const sendBudget&, const sendBudget&) = default;

  // The rules for a budget of `channel_id`, before writing and after reading.
  [[nodiscard]] base::Error validate(std::string_view channel_id) const;
};

extern const base::Error ErrStateInvalid;   // "stored recipient OTP state is invalid"
extern const base::Error ErrBudgetInvalid;  // "stored recipient OTP budget is invalid"
extern const base::Error
    ErrBudgetNotRegular;  // "stored recipient OTP budget is not a bounded regular file"

// A state's text decoded leniently and checked for the asked channel and
// invitation, at most `max_attempts` failures.
base::Result<state> parseState(std::string_view text, std::string_view channel_id,
                               std::string_view invitation_sha256, std::int64_t max_attempts);

// A budget's text decoded leniently and validated; ErrBudgetInvalid.
base::Result<sendBudget> parseBudget(std::string_view text, std::string_view channel_id);

// The budget of the channel in `channel_dir` (a missing directory or file is
// an empty budget).
base::Result<sendBudget> readBudget(const std::string& channel_dir, std::string_view channel_id);

// The state file; a missing one wraps base::ErrNotExist.
base::Result<state> readState(const std::string& channel_dir, std::string_view channel_id,
                              std::string_view invitation_sha256, std::int64_t max_attempts);

// `bytes` replacing `name` in `channel_dir` (created 0700) through a
// temporary ".otp-<digits>.tmp", flushed, renamed and the directory flushed.
base::Error writeRecord(const std::string& channel_dir, std::string_view name,
                        std::string_view bytes);
base::Error writeState(const std::string& channel_dir, const state& s);
base::Error writeBudget(const std::string& channel_dir, const sendBudget& b);
base::Error removeBudget(const std::string& channel_dir);

// The entries younger than 24 hours at `now`.
sendBudget prune(sendBudget budget, base::Time now);

enum class Decision { kAllowed, kTooSoon, kExhausted };

// Whether one more mail for the invitation may go now.
Decision decide(const sendBudget& budget, std::string_view invitation_sha256, base::Time now,
                std::int64_t per_invitation, std::int64_t per_channel, base::Duration base_delay);

// The resend delays from the third mail on.
inline constexpr base::Duration laterCooldowns[] = {std::chrono::seconds(120),
                                                    std::chrono::seconds(600)};

}  // namespace torvex::publicshares::recipientotp
