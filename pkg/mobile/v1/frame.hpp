// The byte framing of torvex-mobile-v1: a magic line, a header-length line,
// the JSON header, then any payload bytes, which the framing leaves alone.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/bufio.hpp"
#include "base/error.hpp"

namespace torvex::mobile::v1 {

inline constexpr std::string_view kRequestMagic = "TORVEX-MOBILE/1";
inline constexpr std::string_view kResponseMagic = "TORVEX-MOBILE-RESULT/1";

// Largest header, in bytes, on writing and on reading.
inline constexpr std::size_t kMaxHeaderBytes = 1048576;
// Largest magic or length line before its line feed.
inline constexpr std::size_t kMaxLineBytes = 64;

// The buffer size a reader of request frames uses, and keeps for the payload.
inline constexpr std::size_t kReaderBufferBytes = 4096;

// Writes magic and length line in one write, then the header, then the
// payload when there is one. A header over kMaxHeaderBytes is refused with
// "frame header exceeds 1048576 bytes" before anything is written; a write
// error is returned unchanged, with what was written left written.
base::Error WriteFrame(const base::ByteSink& out, std::string_view magic, std::string_view header,
                       std::string_view payload = {});

// Reads magic, length and header, and nothing more: the payload stays on
// `in`. Errors: "read frame magic: %w", "unexpected frame magic %q", "read
// frame header length: %w", "invalid frame header length", "frame header
// exceeds %d bytes" (with `largest_header`), "read frame header: %w".
base::Result<std::string> ReadHeader(base::BufferedReader& in, std::string_view expected_magic,
                                     std::size_t largest_header);

// One line without its line feed, or the line feed and carriage return
// before it, read byte by byte. A line that would grow past `largest` gives
// "frame line exceeds limit"; a read error, the end of input included, is
// returned unchanged.
base::Result<std::string> readLimitedLine(base::BufferedReader& in, std::size_t largest);

}  // namespace torvex::mobile::v1
