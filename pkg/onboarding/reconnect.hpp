// The key a client signs its later tunnel logins with.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace torvex::onboarding {

// One bare "ssh-ed25519" key: no options, no comment, nothing after it;
// else "public key must be one bare ssh-ed25519 key".
base::Error validateBareEd25519PublicKey(std::string_view text);

}  // namespace torvex::onboarding
