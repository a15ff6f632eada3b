/*
 * Turns arbitrary bytes into a double-quoted, printable literal. quote decodes one character at a
 * time and settles each by the first rule that fits: invalid byte, named escape, printable as is,
 * then a hex escape whose width depends on the code point.
 */
#include "base/quote.hpp"

#include <unicode/uchar.h>

#include <cstdint>

#include "base/utf8.hpp"

namespace torvex::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool printable(char32_t c) {
  // The space needs its own test: its category, space separator, is not in the list below, so
  // U+00A0 and the like are escaped.
  if (c == U' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

void hex_escape(std::string& out, char prefix, std::uint32_t value, int digits) {
  out += '\\';
  out += prefix;
  // Goes from the highest digit down, so leading zeros are kept: 0x1f with 2 digits takes shifts 4
  // and 0, hence \x1f.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    Utf8Rune r = DecodeRune(text, i);
    if (!r.valid) {
      hex_escape(out, 'x', static_cast<unsigned char>(text[i]), 2);
      // Only one byte is passed over, so decoding starts afresh at the next and a valid character
      // there is kept.
      i += 1;
      continue;
    }
    std::string_view bytes = text.substr(i, r.size);
    i += r.size;
    switch (r.code) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\a': out += "\\a"; continue;
      case U'\b': out += "\\b"; continue;
      case U'\f': out += "\\f"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\v': out += "\\v"; continue;
      default: break;
    }
    if (printable(r.code)) {
      out += bytes;
    } else if (r.code < 0x80) {
      hex_escape(out, 'x', r.code, 2);
    } else if (r.code < 0x10000) {
      hex_escape(out, 'u', r.code, 4);
    } else {
      hex_escape(out, 'U', r.code, 8);
    }
  }
  out += '"';
  return out;
}

}  // namespace torvex::base
