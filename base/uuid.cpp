/*
 * Parses, prints and generates UUIDs held as 16 bytes. The parser reduces the longer text forms to
 * the hyphenated one of 36 characters and reads its digits through a table of positions, while 32
 * bare digits are read directly. Both generators fill the bytes first and then stamp version and
 * variant over them.
 */
#include "base/uuid.hpp"

#include <algorithm>

#include "base/hash.hpp"
#include "base/quote.hpp"

namespace torvex::base {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
// Where each byte's two digits start in the 36-character form.
constexpr std::array<std::size_t, 16> kDigitPairs = {0,  2,  4,  6,  9,  11, 14, 16,
                                                     19, 21, 24, 26, 28, 30, 32, 34};
// Nine characters, which with the 36 of the hyphenated form make the length 45 the parser switches
// on.
constexpr std::string_view kUrnPrefix = "urn:uuid:";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The caller must make sure that at + 1 is inside the text; out is written only when both digits
// are valid.
bool hex_pair(std::string_view text, std::size_t at, std::uint8_t& out) {
  const int hi = hex_value(text[at]);
  const int lo = hex_value(text[at + 1]);
  if (hi < 0 || lo < 0) return false;
  out = static_cast<std::uint8_t>((hi << 4) | lo);
  return true;
}

bool equal_fold_ascii(std::string_view a, std::string_view b) {
  // With both end iterators given, std::equal also refuses texts of different length.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

bool unsafe_frame(char c) {
  return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
}

// Replaces the high four bits of byte 6 and the high two of byte 8: for version 4, FF FF there
// become 4F and BF.
Uuid with_version(Uuid u, std::uint8_t version) {
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | (version << 4));
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return u;
}

}  // namespace

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHexDigits[bytes[i] >> 4];
    out += kHexDigits[bytes[i] & 0xF];
  }
  return out;
}

Result<Uuid> ParseUuid(std::string_view text) {
  const auto bad_format = [] { return Fail(Error::New("invalid UUID format")); };
  Uuid u;
  switch (text.size()) {
    case 32:
      for (std::size_t i = 0; i < 16; ++i) {
        if (!hex_pair(text, 2 * i, u.bytes[i])) return bad_format();
      }
      return u;
    case 36:
      break;
    case 38:
      text = text.substr(1, 36);
      break;
    case 45:
      if (!equal_fold_ascii(text.substr(0, kUrnPrefix.size()), kUrnPrefix)) {
        return Fail(Errorf("invalid urn prefix: {}", quote(text.substr(0, kUrnPrefix.size()))));
      }
      text = text.substr(kUrnPrefix.size());
      break;
    default:
      return Fail(Errorf("invalid UUID length: {}", text.size()));
  }
  // Each form that gets here has been cut to exactly 36 characters, so these indexes and the table
  // stay in range.
  if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
    return bad_format();
  }
  for (std::size_t i = 0; i < 16; ++i) {
    if (!hex_pair(text, kDigitPairs[i], u.bytes[i])) return bad_format();
  }
  return u;
}

Result<Uuid> ParseUuidIdentifier(std::string_view text) {
  // Other lengths have no framing characters and go straight to the parser.
  if (text.size() == 38 && (unsafe_frame(text.front()) || unsafe_frame(text.back()))) {
    return Fail(Error::New("invalid UUID format"));
  }
  return ParseUuid(text);
}

bool IsCanonicalUuid(std::string_view text) {
  Result<Uuid> u = ParseUuid(text);
  // Printing gives lower case, so a capital digit parses but fails the comparison.
  return u && text.size() == 36 && u->to_string() == text;
}

Result<Uuid> NewRandomUuid(const RandomSource& random) {
  Result<std::string> raw = random(16);
  if (!raw) return Fail(raw.error());
  // Checked before the copy, which would otherwise overrun the 16 bytes or leave some of them
  // zero.
  if (raw->size() != 16) {
    return Fail(Errorf("random source returned {} bytes, want 16", raw->size()));
  }
  Uuid u;
  std::copy(raw->begin(), raw->end(), u.bytes.begin());
  return with_version(u, 4);
}

Uuid NewSha1Uuid(const Uuid& name_space, std::string_view name) {
  std::string input(AsBytes(name_space.bytes));
  input.append(name);
  const Sha1Digest digest = Sha1(input);
  Uuid u;
  // SHA-1 yields 20 bytes; the last four are dropped.
  std::copy_n(digest.begin(), u.bytes.size(), u.bytes.begin());
  return with_version(u, 5);
}

}  // namespace torvex::base
