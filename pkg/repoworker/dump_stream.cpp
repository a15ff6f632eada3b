/*
 * Walks a dump stream record by record to check its framing and find its revision range.
 * readDumpLine feeds readDumpHeaders, whose block goes to dumpBodyLength; revisionRange then skips
 * that many bytes and expects the next block. One reader carries the position through all of them,
 * so a body must be consumed in full before headers are read again. checkDumpHeader is a cheap
 * separate test of the first bytes.
 */
#include "pkg/repoworker/dump_stream.hpp"

#include <fcntl.h>

#include <limits>
#include <vector>

#include "base/files.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"

namespace torvex::repoworker {

namespace {

// A value as error texts show it: its first 80 bytes, then "..." when cut.
std::string shown(std::string_view value) {
  // Exactly 80 bytes are still shown whole. The dots are added before quoting, so they stand
  // inside the quotes.
  if (value.size() <= 80) return base::quote(value);
  return base::quote(std::string(value.substr(0, 80)) + "...");
}

// Shared by the two ways of being cut off: within a line, and after a line but before the blank
// line that closes the block.
const base::Error& endsInsideHeader() {
  static const base::Error err = base::Error::New("dump stream ends inside a record header");
  return err;
}

}  // namespace

base::Error checkDumpHeader(const std::string& path) {
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY);
  if (!fd) return fd.error();
  base::BufferedReader in(base::FdSource(fd->get()), kDumpFormatHeader.size());
  std::string head(kDumpFormatHeader.size(), '\0');
  base::Error err = in.ReadFull(head.data(), head.size());
  // A file shorter than the 27 bytes is simply not a dump and gets the text below; other read
  // errors are passed on.
  if (err && !err.is(base::ErrEOF) && !err.is(base::ErrUnexpectedEOF)) return err;
  if (err || head != kDumpFormatHeader) {
    return base::Error::New(
        "LOAD_REPOSITORY_DUMP: carrier does not look like an SVN dump (missing format header)");
  }
  return {};
}

// Takes single bytes so that the limit is checked before the line grows, whatever the stream
// contains.
base::Result<std::string> readDumpLine(base::BufferedReader& in) {
  std::string line;
  for (;;) {
    base::Result<char> c = in.ReadByte();
    if (!c) {
      if (!c.error().is(base::ErrEOF)) return base::Fail(c.error());
      // Nothing read yet means a clean end, which the caller must be able to tell from a line cut
      // in half.
      if (line.empty()) return base::Fail(base::ErrEOF);
      return base::Fail(endsInsideHeader());
    }
    // Adding 1 counts the byte just read. 1048575 characters and a newline fit; with one character
    // more, the newline is refused.
    if (line.size() + 1 > kDumpMaxHeaderLine) {
      return base::Fail(base::Error::New("dump stream has an oversized header line"));
    }
    if (*c == '\n') break;
    line.push_back(*c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

base::Result<std::optional<dumpHeaders>> readDumpHeaders(base::BufferedReader& in) {
  dumpHeaders headers;
  std::size_t total = 0;
  for (;;) {
    base::Result<std::string> line = readDumpLine(in);
    if (!line) {
      if (!line.error().is(base::ErrEOF)) return base::Fail(line.error());
      // An end between records is normal, while one after some headers means that the blank line
      // is missing.
      if (headers.empty()) return std::optional<dumpHeaders>();
      return base::Fail(endsInsideHeader());
    }
    if (line->empty()) {
      // Blank lines before a block are skipped, which also absorbs the newline that follows a
      // body.
      if (headers.empty()) continue;
      return std::optional<dumpHeaders>(std::move(headers));
    }
    const std::size_t colon = line->find(':');
    // A colon in first place would give an empty name.
    if (colon == std::string::npos || colon == 0) {
      return base::Fail(base::Errorf("dump stream has a malformed header line {}", shown(*line)));
    }
    total += line->size();
    // Checked before the header is stored, so 64 headers pass and the 65th fails. total counts
    // line bytes without their newlines.
    if (total > kDumpMaxHeaderBlock || headers.size() >= kDumpMaxHeaders) {
      return base::Fail(base::Error::New("dump stream has an oversized header block"));
    }
    std::string name = line->substr(0, colon);
    std::string_view value = std::string_view(*line).substr(colon + 1);
    // One blank is dropped at most, and none is required: "Revision-number:6" gives "6".
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // Refused instead of letting one value win, since two different lengths would make the end of
    // the body ambiguous.
    if (headers.count(name) != 0) {
      return base::Fail(base::Error::New("dump stream has a duplicate header"));
    }
    headers.emplace(std::move(name), std::string(value));
  }
}

base::Result<std::int64_t> parseDumpLength(std::string_view name, std::string_view value) {
  std::optional<std::int64_t> n = base::ParseDecimalInt64(value);
  if (!n || *n < 0) {
    return base::Fail(base::Errorf("dump stream has an invalid {} {}", name, shown(value)));
  }
  return *n;
}

// Gives 0 when no length header is present. With property length 10 and text length 6, a
// Content-length must be 16.
base::Result<std::int64_t> dumpBodyLength(const dumpHeaders& headers) {
  std::int64_t total = 0;
  bool parts = false;
  for (const char* name : {"Prop-content-length", "Text-content-length"}) {
    auto it = headers.find(name);
    if (it == headers.end()) continue;
    base::Result<std::int64_t> n = parseDumpLength(name, it->second);
    if (!n) return base::Fail(n.error());
    // Compares with the room left, because the addition itself could overflow.
    if (*n > std::numeric_limits<std::int64_t>::max() - total) {
      return base::Fail(base::Error::New("dump body length overflows int64"));
    }
    total += *n;
    parts = true;
  }
  auto it = headers.find("Content-length");
  if (it == headers.end()) return total;
  base::Result<std::int64_t> whole = parseDumpLength("Content-length", it->second);
  if (!whole) return base::Fail(whole.error());
  // parts tells absent part lengths from zero ones: Content-length alone is accepted as it stands,
  // but beside a given part it must match the sum.
  if (parts && *whole != total) return base::Fail(base::Error::New("dump body lengths disagree"));
  return *whole;
}

// Revisions may come in any order: 5, 3, 9 gives 3 to 9. Gaps aren't reported.
base::Result<revisionSpan> revisionRange(base::ByteSource source) {
  base::BufferedReader in(std::move(source), kDumpReadBuffer);
  std::vector<char> skip(kDumpReadBuffer);
  revisionSpan span;
  for (;;) {
    base::Result<std::optional<dumpHeaders>> block = readDumpHeaders(in);
    if (!block) return base::Fail(block.error());
    if (!*block) {
      // -1 means that no revision above 0 was seen, as in an empty stream or one with r0 alone.
      if (span.first == -1) {
        return base::Fail(base::Error::New("dump stream carries no revisions beyond r0"));
      }
      return span;
    }
    const dumpHeaders& headers = **block;
    if (auto rev = headers.find("Revision-number"); rev != headers.end()) {
      if (headers.count("Node-path") != 0) {
        return base::Fail(base::Error::New("dump stream mixes revision and node headers"));
      }
      std::optional<std::int64_t> n = base::ParseDecimalInt64(rev->second);
      if (!n || *n < 0) {
        return base::Fail(
            base::Errorf("dump stream has an invalid Revision-number {}", shown(rev->second)));
      }
      // r0 is valid but doesn't count towards the range.
      if (*n > 0) {
        if (span.first == -1 || *n < span.first) span.first = *n;
        if (*n > span.last) span.last = *n;
      }
    }
    base::Result<std::int64_t> length = dumpBodyLength(headers);
    if (!length) return base::Fail(length.error());
    // The body is skipped by length and not searched, since file content may itself look like
    // headers.
    std::int64_t skipped = 0;
    while (skipped < *length) {
      // A body may be far larger than the buffer, so each read is capped at the buffer's size or
      // at what remains.
      const auto want = static_cast<std::size_t>(
          std::min<std::int64_t>(*length - skipped, static_cast<std::int64_t>(skip.size())));
      base::Result<std::size_t> n = in.Read(skip.data(), want);
      if (!n || *n == 0) {
        return base::Fail(base::Errorf("dump stream ends inside a record body ({} of {} bytes)",
                                       skipped, *length));
      }
      skipped += static_cast<std::int64_t>(*n);
    }
  }
}

base::Result<revisionSpan> revisionRangeFile(const std::string& path) {
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY);
  if (!fd) return base::Fail(fd.error());
  // The source is given the bare descriptor, so fd has to stay in scope until the scan has
  // returned.
  return revisionRange(base::FdSource(fd->get()));
}

}  // namespace torvex::repoworker
