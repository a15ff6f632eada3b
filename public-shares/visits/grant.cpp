/*
 * Decides whether a grant admits an invitation's holder and builds the subject of the visit. Both
 * work from the invitation's TokenHash, so the subject carries the hash and not the token.
 */
#include "public-shares/visits/grant.hpp"

#include <chrono>

#include "base/hmac.hpp"
#include "public-shares/gate/token_hash.hpp"

namespace torvex::publicshares::visits {
namespace {

constexpr std::chrono::seconds kLongestGrant(300);

}  // namespace

bool grantAccepted(std::string_view grant_invitation_sha256, std::string_view epoch,
                   base::Time expires_at, std::string_view invitation, base::Time now) {
  const bool same = base::ConstantTimeEqual(grant_invitation_sha256, gate::TokenHash(invitation));
  // Ending exactly at `now` fails, 300 s later passes, and a nanosecond more fails.
  return same && !epoch.empty() && expires_at > now && expires_at <= now.add(kLongestGrant);
}

std::string recipientSubject(std::string_view invitation, std::string_view epoch) {
  return "recipient:" + gate::TokenHash(invitation) + ":" + std::string(epoch);
}

}  // namespace torvex::publicshares::visits
