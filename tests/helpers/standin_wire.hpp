// What the stand-in authority sends: its JSON answers, and its fetch
// bodies, where each 16-byte block is its own offset in 15 hexadecimal
// digits and a line feed, so that a block served at the wrong place shows.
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

// A whole HTTP answer with a JSON body, after which the connection closes.
inline std::string JsonAnswer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace torvex::e2e
