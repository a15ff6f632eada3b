// Who a visit admitted: "open", "password:<sha256 of the verifier>" or
// "recipient:<invitation hash>:<grant epoch>". A change of the password, or
// the recipient's removal, ends the visits that subject admitted.
#pragma once

#include <string>
#include <string_view>

#include "public-shares/channel/projection.hpp"

namespace torvex::publicshares::visits {

// The subject of a visit minted after the open or password step.
std::string policySubject(const channel::Projection& projection);

// Whether `projection` still admits `subject`.
bool subjectStillAuthorized(std::string_view subject, const channel::Projection& projection);

}  // namespace torvex::publicshares::visits
