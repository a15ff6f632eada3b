// A visit: the signed, expiring proof that a visitor passed a share's
// access step. It pins the share's channel, one revision with the
// authority's proof for it, and the subject that was admitted; nothing of it
// is stored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "public-shares/channel/projection.hpp"

namespace torvex::publicshares::visits {

// The claims, in the order they are written.
struct visit {
  std::int64_t V = 0;  // always 1
  std::string ChannelID;
  std::int64_t Revision = 0;
  std::string ZizuzProof;  // carried for the authority, never read here
  std::string Subject;
  std::int64_t ExpiresAt = 0;  // Unix seconds

  static auto json_members() {
    using base::json::Member;
    return std::tuple{Member("v", &visit::V),
                      Member("channel_id", &visit::ChannelID),
                      Member("revision", &visit::Revision),
                      Member("zizuz_proof", &visit::ZizuzProof),
                      Member("subject", &visit::Subject),
                      Member("expires_at", &visit::ExpiresAt)};
  }
  friend bool operator==(const visit&, const visit&) = default;
};

// "visit capability has expired": the one failure callers tell apart.
extern const base::Error errVisitExpired;

// The token of `claims` under `key`; an error only when encoding fails.
base::Result<std::string> signVisit(std::string_view key, const visit& claims);

// The claims of a sound, unexpired visit that the share as projected now
// still admits. A sound visit whose "expires_at" is not after `now` gives
// errVisitExpired.
base::Result<visit> verifyVisit(std::string_view key, std::string_view token,
                                const channel::Projection& current, base::Time now);

}  // namespace torvex::publicshares::visits
