// Byte encodings: hexadecimal, base64 (standard and URL-safe) and base32
// (RFC 4648), each with and without padding. Bytes travel in std::string
// (or string_view) values; any byte value is allowed.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace torvex::base {

// Lower-case hexadecimal.
std::string HexEncode(std::string_view bytes);
// Either case; an odd length or a non-hex character is an error.
Result<std::string> HexDecode(std::string_view text);

enum class Padding { kWith, kWithout };

std::string Base64Encode(std::string_view bytes, Padding padding = Padding::kWith);
std::string Base64URLEncode(std::string_view bytes, Padding padding = Padding::kWith);
// Strict: the given padding rule, canonical trailing bits, no white space.
Result<std::string> Base64Decode(std::string_view text, Padding padding = Padding::kWith);
Result<std::string> Base64URLDecode(std::string_view text, Padding padding = Padding::kWith);

// RFC 4648 base32, upper-case alphabet A-Z2-7.
std::string Base32Encode(std::string_view bytes, Padding padding = Padding::kWith);
Result<std::string> Base32Decode(std::string_view text, Padding padding = Padding::kWith);

}  // namespace torvex::base
