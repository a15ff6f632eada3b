// The framing of a Subversion dump stream: header blocks of "Name: value"
// lines ended by a blank line, each followed by a body whose length the
// headers give. Only the framing is read; what the records mean is left to
// svnadmin. Memory stays bounded by the reader's buffer and the header
// limits, whatever the size of the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/bufio.hpp"
#include "base/error.hpp"

namespace torvex::repoworker {

inline constexpr std::string_view kDumpFormatHeader = "SVN-fs-dump-format-version:";
inline constexpr std::size_t kDumpReadBuffer = 65536;
inline constexpr std::size_t kDumpMaxHeaders = 64;
inline constexpr std::size_t kDumpMaxHeaderBlock = 2097152;  // header line bytes of a block
inline constexpr std::size_t kDumpMaxHeaderLine = 1048576;   // one line with its newline

// Names compared exactly.
using dumpHeaders = std::map<std::string, std::string>;

struct revisionSpan {
  std::int64_t first = -1;
  std::int64_t last = -1;
};

// The first 27 bytes of the file must be "SVN-fs-dump-format-version:"; an
// open error is returned unchanged.
base::Error checkDumpHeader(const std::string& path);

// The lowest and highest revision number above 0 of the stream's revision
// records, after a framing scan of the whole stream.
base::Result<revisionSpan> revisionRange(base::ByteSource source);
// revisionRange of a file opened read-only.
base::Result<revisionSpan> revisionRangeFile(const std::string& path);

// One header block; nothing at a clean end of the input.
base::Result<std::optional<dumpHeaders>> readDumpHeaders(base::BufferedReader& in);
// One line without its newline and one carriage return before it;
// base::ErrEOF when the input ended before any byte of it.
base::Result<std::string> readDumpLine(base::BufferedReader& in);
// The length of the body that follows a header block.
base::Result<std::int64_t> dumpBodyLength(const dumpHeaders& headers);
// A non-negative base-10 signed 64-bit number (a leading "+" is accepted).
base::Result<std::int64_t> parseDumpLength(std::string_view name, std::string_view value);

}  // namespace torvex::repoworker
