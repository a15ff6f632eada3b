// Small text helpers every package needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvex::base {

// Unicode white space (the White_Space property: ASCII blanks, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000)
// removed at both ends. Invalid UTF-8 is not white space.
std::string_view TrimSpace(std::string_view text);

// True when the text is empty after TrimSpace.
inline bool IsBlank(std::string_view text) { return TrimSpace(text).empty(); }

// True for one Unicode white-space character.
bool IsSpaceRune(char32_t code);

// ASCII letters mapped to lower or upper case; other bytes unchanged.
// The runs of `text` between ASCII white space (blank, tab, line feed,
// carriage return, vertical tab, form feed), in order; none for a blank text.
std::vector<std::string_view> Fields(std::string_view text);

std::string ToLowerASCII(std::string_view text);
std::string ToUpperASCII(std::string_view text);

// Unicode simple lower- and upper-case mapping, character by character (invalid UTF-8
// bytes kept as they are).
std::string ToLower(std::string_view text);
std::string ToUpper(std::string_view text);

// A decimal integer with an optional sign ("+" or "-") and nothing else;
// nullopt for anything that does not parse or does not fit in 64 bits.
std::optional<std::int64_t> ParseDecimalInt64(std::string_view text);

}  // namespace torvex::base
