/*
 * Converts bytes to and from hex, base64 and base32 text. Hex has its own loops; the other
 * encodings share one encoder and one decoder driven by an alphabet table, and the public
 * functions only pick the table. Both directions shift bits through an accumulator and count how
 * many are still unused. The decoder settles the text's shape, meaning data run, tail length and
 * padding, before it produces a byte, and checks the leftover bits last.
 */
#include "base/encoding.hpp"

#include <array>
#include <cstdint>

#include "base/utf8.hpp"

namespace torvex::base {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Differs from the standard alphabet only in the symbols for 62 and 63.
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kBase32Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// Cannot collide with a real symbol value, the largest of which is 63.
constexpr std::uint8_t kInvalid = 0xFF;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "U+0067 'g'"; the byte is taken as a Latin-1 character and shown only when
// it prints.
Error invalid_hex_byte(unsigned char b) {
  // Covers printable ASCII with the space, and Latin-1 from 0xA1 up without the soft hyphen 0xAD.
  // A newline therefore gives just "U+000A" with no quoted character.
  const bool prints = (b >= 0x20 && b < 0x7F) || (b >= 0xA1 && b != 0xAD);
  std::string text = fmt::format("encoding/hex: invalid byte: U+{:04X}", b);
  if (prints) {
    text += " '";
    AppendRune(text, b);
    text += '\'';
  }
  return Error::New(std::move(text));
}

// A radix-2^bits alphabet: groups of `chars` characters carry `bytes` bytes.
struct Alphabet {
  const char* name;  // for error texts
  const char* symbols;
  // Bits per character. A group must come out even: 4 * 6 = 3 * 8 for base64, 8 * 5 = 5 * 8 for
  // base32.
  int bits;
  std::size_t chars;
  std::size_t bytes;
  // Value of each possible input byte, or kInvalid; index it with an unsigned char, as a plain
  // char may be negative.
  std::array<std::uint8_t, 256> decode;
};

Alphabet make_alphabet(const char* name, const char* symbols, int bits, std::size_t chars,
                       std::size_t bytes) {
  Alphabet a{name, symbols, bits, chars, bytes, {}};
  // Filling comes first so that bytes outside the alphabet stay invalid. '=' is among them, which
  // is what ends the data run in decode.
  a.decode.fill(kInvalid);
  for (std::size_t i = 0; symbols[i] != '\0'; ++i) {
    a.decode[static_cast<unsigned char>(symbols[i])] = static_cast<std::uint8_t>(i);
  }
  return a;
}

// Built on the first call and shared afterwards; C++ makes the initialisation of a local static
// thread-safe.
const Alphabet& base64_std() {
  static const Alphabet a = make_alphabet("base64", kBase64Std, 6, 4, 3);
  return a;
}
const Alphabet& base64_url() {
  static const Alphabet a = make_alphabet("base64", kBase64Url, 6, 4, 3);
  return a;
}
const Alphabet& base32_std() {
  static const Alphabet a = make_alphabet("base32", kBase32Std, 5, 8, 5);
  return a;
}

// Emits a symbol whenever enough bits are held. For "f" (01100110) the first six bits give 25,
// 'Z'; the remaining 10 is filled with zeros to 100000, 32, 'g'; padding then makes "Zg==".
std::string encode(const Alphabet& a, std::string_view bytes, Padding padding) {
  std::string out;
  // Rounds up to whole groups: 4 bytes in base64 give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + a.bytes - 1) / a.bytes * a.chars);
  const unsigned mask = (1u << a.bits) - 1;
  std::uint64_t acc = 0;
  int held = 0;
  for (unsigned char b : bytes) {
    // Used bits are never cleared; the mask ignores them and they finally shift out at the top.
    acc = (acc << 8) | b;
    held += 8;
    while (held >= a.bits) {
      held -= a.bits;
      out += a.symbols[(acc >> held) & mask];
    }
  }
  if (held > 0) out += a.symbols[(acc << (a.bits - held)) & mask];
  if (padding == Padding::kWith) {
    while (out.size() % a.chars != 0) out += '=';
  }
  return out;
}

// Strict decoding: only alphabet characters, then (with padding) exactly the
// '=' run that completes the last group, then nothing; a last group of a
// length no byte count produces is refused, and so are set bits beyond the
// last whole byte (so every text has one decoding and one encoding).
Result<std::string> decode(const Alphabet& a, std::string_view text, Padding padding) {
  const auto illegal = [&](std::size_t at) {
    return Fail(Errorf("illegal {} data at input byte {}", a.name, at));
  };
  std::size_t data = 0;
  while (data < text.size() && a.decode[static_cast<unsigned char>(text[data])] != kInvalid) {
    ++data;
  }
  if (data < text.size() && (padding == Padding::kWithout || text[data] != '=')) {
    return illegal(data);
  }

  // A short last group is valid when some whole number of bytes encodes to
  // exactly that many characters.
  const std::size_t tail = data % a.chars;
  // The bits left after the last whole byte must be fewer than one character, or that character
  // would carry nothing. In base64 a tail of 1 has 6 bits, too few for a byte, while 2 leaves 12 %
  // 8 = 4 and passes. In base32, 3 leaves 15 % 8 = 7 and 6 leaves 30 % 8 = 6, so both are refused
  // along with 1.
  const std::size_t tail_bits = tail * static_cast<std::size_t>(a.bits);
  const bool tail_ok =
      tail == 0 || (tail_bits >= 8 && tail_bits % 8 < static_cast<std::size_t>(a.bits));
  const std::size_t group_start = data - tail;
  // Points at the first '=' if one follows the data, otherwise at the start of the short group:
  // "Z===" gives 1, "Zm9vY" gives 4.
  if (!tail_ok) return illegal(data < text.size() ? data : group_start);

  if (padding == Padding::kWith) {
    const std::size_t pads = tail == 0 ? 0 : a.chars - tail;
    // Padding missing altogether is reported at the group's start ("Zg" gives 0); padding that
    // stops early is reported at the end of the text ("Zg=" gives 3).
    if (tail != 0 && data == text.size()) return illegal(group_start);
    std::size_t pos = data;
    for (std::size_t i = 0; i < pads; ++i, ++pos) {
      if (pos == text.size()) return illegal(pos);
      if (text[pos] != '=') return illegal(pos);
    }
    if (pos != text.size()) return illegal(pos);
  }

  std::string out;
  out.reserve(data / a.chars * a.bytes + a.bytes);
  std::uint64_t acc = 0;
  int held = 0;
  for (std::size_t i = 0; i < data; ++i) {
    acc = (acc << a.bits) | a.decode[static_cast<unsigned char>(text[i])];
    held += a.bits;
    // One test is enough, since a character adds at most 6 bits and so completes at most one byte.
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((acc >> held) & 0xFF);
    }
  }
  // "Zh" is 011001 100001: after one byte 0001 is left, not zero, so the error names offset 1, the
  // last data character.
  if (held > 0 && (acc & ((std::uint64_t{1} << held) - 1)) != 0) return illegal(data - 1);
  return out;
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0xF];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  std::size_t i = 0;
  // Written as i + 1 < size because size - 1 would wrap around for empty text.
  for (; i + 1 < text.size(); i += 2) {
    const int hi = hex_value(text[i]);
    if (hi < 0) return Fail(invalid_hex_byte(static_cast<unsigned char>(text[i])));
    const int lo = hex_value(text[i + 1]);
    if (lo < 0) return Fail(invalid_hex_byte(static_cast<unsigned char>(text[i + 1])));
    out += static_cast<char>((hi << 4) | lo);
  }
  if (i < text.size()) {
    // A bad last character says more than the odd length.
    if (hex_value(text[i]) < 0) return Fail(invalid_hex_byte(static_cast<unsigned char>(text[i])));
    return Fail(Error::New("encoding/hex: odd length hex string"));
  }
  return out;
}

std::string Base64Encode(std::string_view bytes, Padding padding) {
  return encode(base64_std(), bytes, padding);
}

std::string Base64URLEncode(std::string_view bytes, Padding padding) {
  return encode(base64_url(), bytes, padding);
}

Result<std::string> Base64Decode(std::string_view text, Padding padding) {
  return decode(base64_std(), text, padding);
}

Result<std::string> Base64URLDecode(std::string_view text, Padding padding) {
  return decode(base64_url(), text, padding);
}

std::string Base32Encode(std::string_view bytes, Padding padding) {
  return encode(base32_std(), bytes, padding);
}

Result<std::string> Base32Decode(std::string_view text, Padding padding) {
  return decode(base32_std(), text, padding);
}

}  // namespace torvex::base
