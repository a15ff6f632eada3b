// The share slug, the second segment of a public share address, and the
// public path it forms with the realm alias.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace torvex::publicshares::slug {

inline constexpr std::size_t kMinLength = 3;
inline constexpr std::size_t kMaxLength = 64;

extern const base::Error ErrEmpty;    // "slug is empty"
extern const base::Error ErrLength;   // "slug must contain 3 to 64 characters"
extern const base::Error ErrEdge;     // "slug must start and end with a letter or digit"
extern const base::Error ErrCharset;  // "slug may contain only lowercase letters, digits and '-'"
extern const base::Error ErrDoubleDash;  // "slug may not contain consecutive hyphens"
extern const base::Error ErrReserved;    // "slug is reserved"

// The canonical slug (trimmed, lower case), or one of the sentinels above.
base::Result<std::string> Normalize(std::string_view slug);

// "/" + alias + "/" + canonical slug. The alias is only trimmed and must be
// one path segment; callers pass a canonical alias.
base::Result<std::string> Path(std::string_view realm_alias, std::string_view slug);

}  // namespace torvex::publicshares::slug
