#include "pkg/mobile/v1/frame.hpp"

#include <charconv>
#include <cstdint>
#include <optional>

#include "base/quote.hpp"

namespace torvex::mobile::v1 {
namespace {

// A decimal integer with an optional sign and nothing else; nullopt for
// anything that does not parse or does not fit.
std::optional<std::int64_t> ParseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

base::Error HeaderTooLarge(std::size_t largest) {
  return base::Errorf("frame header exceeds {} bytes", largest);
}

}  // namespace

base::Error WriteFrame(const base::ByteSink& out, std::string_view magic, std::string_view header,
                       std::string_view payload) {
  if (header.size() > kMaxHeaderBytes) return HeaderTooLarge(kMaxHeaderBytes);
  std::string lines(magic);
  lines += '\n';
  lines += std::to_string(header.size());
  lines += '\n';
  if (base::Error err = out(lines)) return err;
  if (base::Error err = out(header)) return err;
  if (!payload.empty()) return out(payload);
  return {};
}

base::Result<std::string> readLimitedLine(base::BufferedReader& in, std::size_t largest) {
  std::string line;
  for (;;) {
    base::Result<char> c = in.ReadByte();
    if (!c) return base::Fail(c.error());
    if (*c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (line.size() >= largest) return base::Fail(base::Error::New("frame line exceeds limit"));
    line += *c;
  }
}

base::Result<std::string> ReadHeader(base::BufferedReader& in, std::string_view expected_magic,
                                     std::size_t largest_header) {
  base::Result<std::string> magic = readLimitedLine(in, kMaxLineBytes);
  if (!magic) return base::Fail(base::Wrapf(magic.error(), "read frame magic: {}"));
  if (*magic != expected_magic) {
    return base::Fail(base::Errorf("unexpected frame magic {}", base::quote(*magic)));
  }
  base::Result<std::string> length_line = readLimitedLine(in, kMaxLineBytes);
  if (!length_line) {
    return base::Fail(base::Wrapf(length_line.error(), "read frame header length: {}"));
  }
  const std::optional<std::int64_t> length = ParseDecimal(*length_line);
  if (!length || *length < 0) return base::Fail(base::Error::New("invalid frame header length"));
  if (static_cast<std::uint64_t>(*length) > largest_header) {
    return base::Fail(HeaderTooLarge(largest_header));
  }
  std::string header(static_cast<std::size_t>(*length), '\0');
  if (base::Error err = in.ReadFull(header.data(), header.size())) {
    return base::Fail(base::Wrapf(err, "read frame header: {}"));
  }
  return header;
}

}  // namespace torvex::mobile::v1
