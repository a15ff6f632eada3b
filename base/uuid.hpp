// UUIDs (RFC 4122): the accepted text forms, canonical text, random
// (version 4) and name-based SHA-1 (version 5) values.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/random.hpp"

namespace torvex::base {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Canonical text: 36 lower-case characters, hyphens after 8, 12, 16 and 20
  // digits.
  [[nodiscard]] std::string to_string() const;

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;
};

// 6ba7b812-9dad-11d1-80b4-00c04fd430c8, the namespace of ISO OIDs.
inline constexpr Uuid kNamespaceOid{{0x6b, 0xa7, 0xb8, 0x12, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4,
                                     0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8}};

// Accepts, with hexadecimal digits in either case:
//   the 36-character hyphenated form;
//   that form with one character on each side (braces by custom; the two are
//   not examined), 38 characters;
//   "urn:uuid:" in any letter case and that form, 45 characters;
//   32 hexadecimal digits.
// Errors: "invalid UUID length: <bytes>", "invalid urn prefix: <first nine
// characters quoted>", "invalid UUID format".
Result<Uuid> ParseUuid(std::string_view text);

// ParseUuid for an id that names a file or a record: of the 38-character
// form's two framing characters, "/", "\" and bytes below 0x20 (NUL among
// them) are refused with "invalid UUID format", so that the id can neither
// reach another directory nor cut or split the name. Every other character
// frames the id as before.
Result<Uuid> ParseUuidIdentifier(std::string_view text);

// True for the canonical text only: 36 characters, lower case.
bool IsCanonicalUuid(std::string_view text);

// A random (version 4, RFC 4122 variant) UUID from 16 bytes of `random`; the
// source's error is returned unchanged.
Result<Uuid> NewRandomUuid(const RandomSource& random = RandomBytes);

// The name-based (version 5, SHA-1) UUID of `name` in `name_space`.
Uuid NewSha1Uuid(const Uuid& name_space, std::string_view name);

}  // namespace torvex::base
