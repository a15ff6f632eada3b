/*
 * Decodes and encodes single UTF-8 characters and builds the whole-text functions on them.
 * Validation, counting and repair each walk the text by the size DecodeRune reports, which is at
 * least 1 even for a bad byte, so the loops end.
 */
#include "base/utf8.hpp"

namespace torvex::base {

Utf8Rune DecodeRune(std::string_view text, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t code;
  char32_t min;
  // C0 and C1 could only begin overlong forms, and bytes from F5 up only values above U+10FFFF, so
  // they fall through to the invalid result, as do stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, code = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, code = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, code = b0 & 0x07, min = 0x10000;
  } else {
    return {};
  }
  // The last byte needed is at pos + need: a three-byte character at 0 in a two-byte text gives 2
  // >= 2 and is refused.
  if (pos + need >= text.size()) return {};
  for (std::size_t k = 1; k <= need; ++k) {
    const unsigned char b = byte(pos + k);
    if ((b & 0xC0) != 0x80) return {};
    code = (code << 6) | (b & 0x3F);
  }
  // E0 80 80 decodes to 0, below its minimum 0x800, and ED A0 80 to the surrogate D800.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
  return {code, need + 1, true};
}

void AppendRune(std::string& out, char32_t code) {
  if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = kReplacementChar;
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    // U+20AC becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

bool ValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    Utf8Rune r = DecodeRune(text, i);
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

std::size_t RuneCount(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) i += DecodeRune(text, i).size;
  return n;
}

std::string ToValidUtf8(std::string_view text) {
  std::string out;
  // Only a first guess, since a replaced byte grows to three.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    Utf8Rune r = DecodeRune(text, i);
    if (r.valid) {
      out.append(text.substr(i, r.size));
    } else {
      AppendRune(out, kReplacementChar);
    }
    i += r.size;
  }
  return out;
}

}  // namespace torvex::base
