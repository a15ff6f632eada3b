/*
 * Trims, splits, maps case and parses integers on UTF-8 text. TrimSpace and mapRunes walk the text
 * by decoded character and let invalid bytes through as content, while Fields and the ASCII case
 * functions look at single bytes. TrimSpace and Fields return views into the caller's text, which
 * must outlive them.
 */
#include "base/strings.hpp"

#include <unicode/uchar.h>

#include <charconv>
#include <limits>

#include "base/utf8.hpp"

namespace torvex::base {

bool IsSpaceRune(char32_t code) {
  switch (code) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
      return true;
    default:
      break;
  }
  // The switch lists all the white space below U+0100, so ICU is asked only for higher code
  // points.
  if (code < 0x100) return false;
  return u_hasBinaryProperty(static_cast<UChar32>(code), UCHAR_WHITE_SPACE) != 0;
}

std::vector<std::string_view> Fields(std::string_view text) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !blank(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  // The starting values mean nothing found yet. For "  a b  " begin becomes 2 at a and end moves
  // to 3, then 5, giving the three bytes "a b"; if all is blank, begin stays past end and the
  // result is empty.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Rune r = DecodeRune(text, i);
    if (!r.valid || !IsSpaceRune(r.code)) {
      if (begin == text.size()) begin = i;
      end = i + r.size;
    }
    i += r.size;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

std::string ToLowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte characters lie outside A to Z, so they pass unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpperASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

namespace {

std::string mapRunes(std::string_view text, UChar32 (*map)(UChar32)) {
  std::string out;
  // A first guess only: a mapped character may take more or fewer bytes than the original.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Rune r = DecodeRune(text, i);
    if (r.valid) {
      AppendRune(out, static_cast<char32_t>(map(static_cast<UChar32>(r.code))));
    } else {
      out += text[i];
    }
    i += r.size;
  }
  return out;
}

}  // namespace

std::string ToLower(std::string_view text) { return mapRunes(text, u_tolower); }

std::string ToUpper(std::string_view text) { return mapRunes(text, u_toupper); }

std::optional<std::int64_t> ParseDecimalInt64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Gathered as an unsigned magnitude so that the most negative value
  // parses too.
  std::uint64_t magnitude = 0;
  // from_chars takes no sign for an unsigned type, so +-1 fails here; an end short of the text's
  // end means trailing characters.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // 2^63 has no positive int64 to negate, so the minimum is returned directly.
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace torvex::base
