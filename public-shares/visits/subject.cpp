/*
 * Names the policy that admitted a visitor as a string, and later tests that string against the
 * share as it stands. Nothing is kept between the two steps: the digest is computed afresh from
 * the current password hash, so a changed one no longer matches.
 */
#include "public-shares/visits/subject.hpp"

#include "base/hash.hpp"
#include "base/hmac.hpp"

namespace torvex::publicshares::visits {
namespace {

constexpr std::string_view kOpen = "open";
constexpr std::string_view kPassword = "password:";
constexpr std::string_view kRecipient = "recipient:";

}  // namespace

std::string policySubject(const channel::Projection& projection) {
  // Recipients are not consulted here; on a share that has them, the check below refuses "open".
  if (projection.PasswordHash.empty()) return std::string(kOpen);
  return std::string(kPassword) + base::Sha256Hex(projection.PasswordHash);
}

bool subjectStillAuthorized(std::string_view subject, const channel::Projection& projection) {
  if (subject == kOpen) return projection.Recipients.empty() && projection.PasswordHash.empty();
  if (subject.starts_with(kPassword)) {
    return !projection.PasswordHash.empty() &&
           base::ConstantTimeEqual(subject.substr(kPassword.size()),
                                   base::Sha256Hex(projection.PasswordHash));
  }
  if (subject.starts_with(kRecipient)) {
    const std::string_view rest = subject.substr(kRecipient.size());
    const std::size_t colon = rest.find(':');
    // Exactly one colon with text after it: "<hash>:e1" goes on, while "<hash>", "<hash>:" and
    // "<hash>:e1:x" are refused.
    if (colon == std::string_view::npos || rest.find(':', colon + 1) != std::string_view::npos ||
        colon + 1 == rest.size()) {
      return false;
    }
    const std::string_view hash = rest.substr(0, colon);
    // Every recipient is compared, so the time does not tell which one matched.
    bool found = false;
    for (const channel::PublicRecipient& r : projection.Recipients) {
      found |= base::ConstantTimeEqual(hash, r.InvitationHash);
    }
    return found;
  }
  return false;
}

}  // namespace torvex::publicshares::visits
