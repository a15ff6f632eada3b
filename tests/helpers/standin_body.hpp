// The bytes of the stand-in authority's fetch bodies: each 16-byte block
// is its own offset in 15 hexadecimal digits and a line feed, so a block
// served at the wrong place shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace torvex::e2e {

// Bytes [at, at + n) of a body into `out`.
inline void StandInBody(std::int64_t at, std::size_t n, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < n;) {
    const std::int64_t pos = at + static_cast<std::int64_t>(i);
    const std::int64_t block = pos & ~std::int64_t{15};
    char text[16];
    auto v = static_cast<std::uint64_t>(block);
    for (int d = 14; d >= 0; --d, v >>= 4) text[d] = kHex[v & 15];
    text[15] = '\n';
    for (std::int64_t k = pos - block; k < 16 && i < n; ++k, ++i) out[i] = text[k];
  }
}

inline std::string StandInBody(std::int64_t at, std::size_t n) {
  std::string out(n, '\0');
  StandInBody(at, n, out.data());
  return out;
}

}  // namespace torvex::e2e
