// The access decision for open and password shares, and the check of a
// password against its Argon2id verifier.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "public-shares/channel/projection.hpp"
#include "public-shares/manifest/verifier.hpp"

namespace torvex::publicshares::gate {

extern const base::Error ErrDenied;            // "public share access denied"
extern const base::Error ErrPasswordMismatch;  // ErrDenied + ": password mismatch"
extern const base::Error ErrInvalidPassword;   // "public share password verifier is invalid"

// The verifier's parts; ErrInvalidPassword for any text outside the format.
base::Result<manifest::PasswordVerifier> parse(std::string_view verifier);

// Whether `password` matches `verifier` (constant-time comparison of the
// derived hash). ErrInvalidPassword for a verifier outside the format.
base::Result<bool> VerifyPassword(std::string_view verifier, std::string_view password);

// Empty when the visitor may enter with `password`: a valid projection
// without recipients, open or with a matching password. A denial is
// ErrDenied, a wrong password ErrPasswordMismatch (also a denial).
base::Error Authorize(const channel::Projection& projection, std::string_view password);

}  // namespace torvex::publicshares::gate
