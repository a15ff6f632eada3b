// UTF-8 decoding and encoding of single characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace torvex::base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct Utf8Rune {
  char32_t code = kReplacementChar;
  std::size_t size = 1;  // bytes consumed; 1 for an invalid byte
  bool valid = false;
};

// The character starting at text[pos] (pos < text.size()). Overlong forms,
// surrogates, values above U+10FFFF and truncated sequences are invalid and
// consume one byte.
Utf8Rune DecodeRune(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of `code` (a surrogate or a value above U+10FFFF is
// written as U+FFFD).
void AppendRune(std::string& out, char32_t code);

// True when the whole text is valid UTF-8.
bool ValidUtf8(std::string_view text);

// The text with each invalid byte replaced by U+FFFD.
std::string ToValidUtf8(std::string_view text);

// The number of characters, an invalid byte counting as one.
std::size_t RuneCount(std::string_view text);

}  // namespace torvex::base
