// The one-time-code grant the authority answers a correct code with: when
// it admits the invitation's holder, and the subject of the visit it mints.
#pragma once

#include <string>
#include <string_view>

#include "base/time.hpp"

namespace torvex::publicshares::visits {

// A grant is taken only for the invitation it names (by TokenHash), with an
// epoch, and only when it ends after `now` and no more than 300 seconds
// later, which bounds a recipient visit to five minutes.
bool grantAccepted(std::string_view grant_invitation_sha256, std::string_view epoch,
                   base::Time expires_at, std::string_view invitation, base::Time now);

// "recipient:<TokenHash of the invitation>:<epoch>".
std::string recipientSubject(std::string_view invitation, std::string_view epoch);

}  // namespace torvex::publicshares::visits
