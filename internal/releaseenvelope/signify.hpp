// Release signatures in the signify format (Ed25519), read more strictly
// than signify itself reads them: exactly a comment line and a base64 line,
// at most 2048 bytes, no NUL.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace torvex::releaseenvelope {

// The release key in canonical form: its comment line, LF, its base64 line,
// LF. CR LF line ends and a missing final LF are accepted. Errors:
// "invalid signify public key", "invalid signify public key line ending",
// "invalid signify public key comment", "invalid signify public key payload".
base::Result<std::string> CanonicalSignifyPublicKey(std::string_view key);

// No error when `signature` (a detached signify signature file) is a valid
// Ed25519 signature of `message` by `public_key` (a signify public key file).
// Both files must end in LF and use LF alone. Errors: "parse release key: "
// or "parse release signature: " followed by "invalid signify file",
// "invalid signify comment", "invalid signify base64 payload" or
// "unsupported signify algorithm"; "release signature was made with a
// different key"; "release signature verification failed".
base::Error VerifySignifySignature(std::string_view public_key, std::string_view message,
                                   std::string_view signature);

}  // namespace torvex::releaseenvelope
