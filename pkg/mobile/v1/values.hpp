// The value rules that requests and results of the mobile protocol share.
// Each returns its first failure, with the texts the protocol fixes.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace torvex::mobile::v1 {

// "<field> must be a UUID". Any common form (hyphenated, "urn:uuid:", one
// framing character on each side, 32 digits; either case); a framing
// character that could change a file name is refused.
base::Error validateUUID(std::string_view field, std::string_view value);

// "repo_id is invalid" unless the value, trimmed, is not empty and holds no
// NUL, CR, LF, tab, "/" or "\". The value itself is used untrimmed.
base::Error requireRepoID(std::string_view value);

// A path relative to a repository root: "%s is required", "%s must be
// relative", "%s contains invalid characters", "%s has an empty segment",
// "%s must not contain . or .." with `field`.
base::Error validateRelPath(std::string_view field, std::string_view value, bool allow_empty);

// A relative path at or below mobile-uploads: "parent_path must be under
// mobile-uploads/", then the relative path rule for "parent_path".
base::Error requireMobileUploadsParent(std::string_view value);

// "filename is required", "filename must not be . or ..", "filename
// contains invalid characters" (NUL, "/", "\" or below U+0020).
base::Error validateFilename(std::string_view value);

// 64 lower-case hex digits, else "sha256 must be 64 lowercase hex characters".
base::Error validateSHA256(std::string_view value);

// "email must be a plain mailbox address" unless the value is one mailbox
// with no white space at its ends, no blank, tab or line break inside, at
// most 254 characters and exactly one inner "@".
base::Error validateJoinEmail(std::string_view value);

// Predicates the rules are made of, shared with the result checks.
bool IsLowerHex(std::string_view text);
bool HasLineBreakOrNul(std::string_view text);
// Unicode code points, an invalid byte counting as one.
std::size_t CountRunes(std::string_view text);

}  // namespace torvex::mobile::v1
