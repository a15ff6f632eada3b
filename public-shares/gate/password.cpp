/*
 * Decides whether a visitor may enter a share. Authorize refuses invalid projections and those
 * with recipients, admits shares without a password hash, and leaves the rest to VerifyPassword,
 * which parses the verifier and derives a hash with the parameters found in it.
 */
#include "public-shares/gate/password.hpp"

#include <argon2.h>

#include <string>

#include "base/hmac.hpp"

namespace torvex::publicshares::gate {

const base::Error ErrDenied = base::Error::New("public share access denied");
// Wraps ErrDenied, so it has to be defined after it: initialization within one source file runs
// from top to bottom.
const base::Error ErrPasswordMismatch =
    base::Error::Wrapping(ErrDenied, ErrDenied.text() + ": password mismatch");
const base::Error ErrInvalidPassword =
    base::Error::New("public share password verifier is invalid");

base::Result<manifest::PasswordVerifier> parse(std::string_view verifier) {
  base::Result<manifest::PasswordVerifier> parsed = manifest::ParsePasswordVerifier(verifier);
  if (!parsed) return base::Fail(ErrInvalidPassword);
  return parsed;
}

base::Result<bool> VerifyPassword(std::string_view verifier, std::string_view password) {
  base::Result<manifest::PasswordVerifier> v = parse(verifier);
  if (!v) return base::Fail(v.error());
  // The buffer's size sets the Argon2 output length, so it must equal the stored hash's: 32 bytes
  // for a 32-byte hash.
  std::string derived(v->Hash.size(), '\0');
  const int rc = argon2_hash(v->Iterations, v->MemoryKiB, v->Parallelism, password.data(),
                             password.size(), v->Salt.data(), v->Salt.size(), derived.data(),
                             derived.size(), nullptr, 0, Argon2_id, ARGON2_VERSION_13);
  if (rc != ARGON2_OK) return base::Fail(base::Errorf("argon2id: {}", argon2_error_message(rc)));
  return base::ConstantTimeEqual(derived, v->Hash);
}

base::Error Authorize(const channel::Projection& projection, std::string_view password) {
  if (projection.Validate() || !projection.Recipients.empty()) return ErrDenied;
  if (projection.PasswordHash.empty()) return {};
  base::Result<bool> match = VerifyPassword(projection.PasswordHash, password);
  if (!match) {
    // An unusable verifier gives the bare denial; other failures add their text to it.
    if (match.error().is(ErrInvalidPassword)) return ErrDenied;
    return base::Wrapf(ErrDenied, "{1}: {0}", match.error().text());
  }
  if (!*match) return ErrPasswordMismatch;
  return {};
}

}  // namespace torvex::publicshares::gate
