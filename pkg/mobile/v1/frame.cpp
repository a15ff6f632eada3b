/*
 * Builds and takes apart the front of a frame. WriteFrame hands its pieces to a sink in a fixed
 * order, while ReadHeader takes two short lines and then an exact count of bytes from a buffered
 * reader, so the bytes after the header stay there for the caller. Writing and reading build the
 * error for an oversized header in one place.
 */
#include "pkg/mobile/v1/frame.hpp"

#include <charconv>
#include <cstdint>
#include <optional>

#include "base/quote.hpp"
#include "base/strings.hpp"

namespace torvex::mobile::v1 {
namespace {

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
    // The limit is tested after the line feed but before the append, so with a limit of 64 a line
    // of 64 bytes passes and a 65th byte fails, even a carriage return that would have been
    // dropped.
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
  const std::optional<std::int64_t> length = base::ParseDecimalInt64(*length_line);
  if (!length || *length < 0) return base::Fail(base::Error::New("invalid frame header length"));
  // The sign was tested above, so the cast keeps the value. The limit must be tested before the
  // string below is allocated, or the sender's number would set how much memory is taken.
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
