// Stand-alone checks of the share and upload declarations that other
// components (control tickets, mail jobs, share projections) run on their own.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace torvex::publicshares::manifest {

// The owner's note for invitation mails; the empty text is valid.
[[nodiscard]] base::Error ValidateInvitationMessage(std::string_view message);

// The textual form of an Argon2id password verifier; it never sees a password.
[[nodiscard]] base::Error ValidatePasswordVerifier(std::string_view encoded);

}  // namespace torvex::publicshares::manifest
