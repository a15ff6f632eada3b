/*
 * Feeds hand-written streams to the framing scan and small files to the header check, and compares
 * ranges and exact error texts. StringSource plays the input in tiny pieces, while kHead and Rev
 * supply well-formed parts to which a case adds its own defect. The limits are tested on both
 * sides, so changing a constant or a comparison by one shows up here.
 */
#include "pkg/repoworker/dump_stream.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/files.hpp"

namespace torvex::repoworker {
namespace {

// Text and position are shared pointers, so the text lives as long as the source does, and copies
// of the source continue from one common position.
base::ByteSource StringSource(std::string text) {
  auto data = std::make_shared<std::string>(std::move(text));
  auto at = std::make_shared<std::size_t>(0);
  // Hands out at most 7 bytes a call, so that lines and bodies cross reads.
  return [data, at](char* buf, std::size_t size) -> base::Result<std::size_t> {
    // When the text is used up this gives 0, which stands for the end of the input.
    const std::size_t n = std::min({size, data->size() - *at, std::size_t{7}});
    std::memcpy(buf, data->data() + *at, n);
    *at += n;
    return n;
  };
}

// The default properties are 10 bytes, and both length headers are computed from props, so they
// agree. The last newline lies outside the body and is skipped as a blank line before the next
// block.
std::string Rev(int n, const std::string& props = "PROPS-END\n") {
  return "Revision-number: " + std::to_string(n) + "\nProp-content-length: " +
         std::to_string(props.size()) + "\nContent-length: " + std::to_string(props.size()) +
         "\n\n" + props + "\n";
}

// Two blocks without length headers, so their bodies are empty and the scan goes straight on to
// the next block.
const std::string kHead = "SVN-fs-dump-format-version: 2\n\nUUID: 1b7e0bd8-0000-4000-8000-000000000000\n\n";

// Each stream is scanned once and must give either a range or one exact error.
TEST(RevisionRange, FramesOfWholeStreams) {
  // The lengths match the text: "PROPS-END\n" is 10 bytes and "hello\n" is 6, together 16.
  const std::string node =
      "Node-path: a.txt\nNode-kind: file\nNode-action: add\nProp-content-length: 10\n"
      "Text-content-length: 6\nContent-length: 16\n\nPROPS-END\nhello\n\n";
  struct Case {
    const char* name;
    std::string stream;
    std::int64_t first;  // -1: the error below
    std::int64_t last;
    std::string error;
  };
  // In "lying body length" 500 bytes are promised and the 10 of "PROPS-END\n" are there, hence "10
  // of 500". In "parts disagree" 10 and 20 make 30, but the header says 31. "ends after a block"
  // has complete lines and lacks only the closing blank line.
  const Case cases[] = {
      {"ordinary", kHead + Rev(0) + Rev(1) + node + Rev(2), 1, 2, ""},
      {"out of order", kHead + Rev(5) + Rev(3) + Rev(9), 3, 9, ""},
      {"single revision", kHead + Rev(0) + Rev(7), 7, 7, ""},
      {"crlf lines and extra blanks",
       "SVN-fs-dump-format-version: 2\r\n\r\n\n\nRevision-number: 4\r\nContent-length: 0\r\n\r\n",
       4, 4, ""},
      {"plus sign accepted", kHead + "Revision-number: +5\nContent-length: +0\n\n", 5, 5, ""},
      {"value without blank", kHead + "Revision-number:6\n\n", 6, 6, ""},
      {"only r0", kHead + Rev(0), -1, -1, "dump stream carries no revisions beyond r0"},
      {"empty", "", -1, -1, "dump stream carries no revisions beyond r0"},
      {"mixed block", kHead + "Revision-number: 1\nNode-path: x\n\n", -1, -1,
       "dump stream mixes revision and node headers"},
      {"negative revision", kHead + "Revision-number: -1\n\n", -1, -1,
       "dump stream has an invalid Revision-number \"-1\""},
      {"long revision value", kHead + "Revision-number: " + std::string(100, 'x') + "\n\n", -1, -1,
       "dump stream has an invalid Revision-number \"" + std::string(80, 'x') + "...\""},
      {"lying body length", kHead + "Revision-number: 1\nContent-length: 500\n\nPROPS-END\n", -1,
       -1, "dump stream ends inside a record body (10 of 500 bytes)"},
      {"parts disagree", kHead + "Node-path: a\nProp-content-length: 10\nText-content-length: 20\n"
                                 "Content-length: 31\n\n",
       -1, -1, "dump body lengths disagree"},
      {"negative length", kHead + "Node-path: a\nText-content-length: -1\n\n", -1, -1,
       "dump stream has an invalid Text-content-length \"-1\""},
      {"overflowing parts",
       kHead + "Node-path: a\nProp-content-length: 9223372036854775807\nText-content-length: 1\n\n",
       -1, -1, "dump body length overflows int64"},
      {"duplicate header", kHead + "Revision-number: 1\nRevision-number: 2\n\n", -1, -1,
       "dump stream has a duplicate header"},
      {"no colon", kHead + "Revision-number 1\n\n", -1, -1,
       "dump stream has a malformed header line \"Revision-number 1\""},
      {"empty name", kHead + ": 1\n\n", -1, -1, "dump stream has a malformed header line \": 1\""},
      {"ends inside a line", kHead + "Revision-num", -1, -1,
       "dump stream ends inside a record header"},
      {"ends after a block", kHead + "Revision-number: 1\nContent-length: 0\n", -1, -1,
       "dump stream ends inside a record header"},
  };
  for (const Case& c : cases) {
    base::Result<revisionSpan> span = revisionRange(StringSource(c.stream));
    // A case's first field chooses the branch: 0 or more expects a range, -1 expects the error.
    if (c.first >= 0) {
      ASSERT_TRUE(span) << c.name << ": " << span.error().text();
      EXPECT_EQ(span->first, c.first) << c.name;
      EXPECT_EQ(span->last, c.last) << c.name;
    } else {
      ASSERT_FALSE(span) << c.name;
      EXPECT_EQ(span.error().text(), c.error) << c.name;
    }
  }
}

// Tries three separate limits: headers in a block, bytes in a line and bytes in a block.
TEST(RevisionRange, HeaderLimitsAreExact) {
  std::string block = kHead + "Revision-number: 1\n";
  // Adds X-1 to X-63, which makes 64 headers with Revision-number.
  for (int i = 1; i < 64; ++i) block += "X-" + std::to_string(i) + ": v\n";
  base::Result<revisionSpan> full = revisionRange(StringSource(block + "\n"));
  ASSERT_TRUE(full) << "64 headers: " << full.error().text();
  // The same block with one more header, the 65th. Its name is new, so the duplicate check can't
  // be what refuses it.
  base::Result<revisionSpan> over = revisionRange(StringSource(block + "X-65: v\n\n"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "dump stream has an oversized header block");

  // A line of exactly 1 MiB with its newline, then one byte more.
  const std::string prefix = "X-Long: ";
  // The prefix takes 8 bytes and the newline 1, leaving 1048567 for the value.
  const std::string fits = prefix + std::string(kDumpMaxHeaderLine - prefix.size() - 1, 'v');
  EXPECT_TRUE(revisionRange(StringSource(kHead + "Revision-number: 1\n" + fits + "\n\n")));
  base::Result<revisionSpan> long_line =
      revisionRange(StringSource(kHead + "Revision-number: 1\n" + fits + "v\n\n"));
  ASSERT_FALSE(long_line);
  EXPECT_EQ(long_line.error().text(), "dump stream has an oversized header line");

  // Three lines of almost 1 MiB exceed the block's 2 MiB.
  std::string big = kHead + "Revision-number: 1\n";
  // Each line has 900005 bytes and so passes the line limit. With the 18 bytes of the first
  // header, two of them make 1800028; the third brings 2700033, above 2097152.
  for (int i = 0; i < 3; ++i) big += "X-" + std::to_string(i) + ": " + std::string(900000, 'v') + "\n";
  base::Result<revisionSpan> big_block = revisionRange(StringSource(big + "\n"));
  ASSERT_FALSE(big_block);
  EXPECT_EQ(big_block.error().text(), "dump stream has an oversized header block");
}

// Only the leading 27 bytes decide: any version or none is accepted, while a single byte in front
// is not.
TEST(CheckDumpHeader, FirstBytesOnly) {
  base::Result<std::string> dir = base::MakeTempDir("dump-header-");
  ASSERT_TRUE(dir);
  const std::string missing =
      "LOAD_REPOSITORY_DUMP: carrier does not look like an SVN dump (missing format header)";
  // The third text is one byte short and so takes the end-of-file path. The byte order mark and
  // the leading newline shift the prefix and fail the comparison instead.
  const std::pair<std::string, bool> cases[] = {
      {"SVN-fs-dump-format-version: 3\n", true},
      {"SVN-fs-dump-format-version:", true},
      {"SVN-fs-dump-format-version", false},
      {"\xEF\xBB\xBFSVN-fs-dump-format-version: 2\n", false},
      {"\nSVN-fs-dump-format-version: 2\n", false},
      {"", false},
  };
  for (const auto& [text, ok] : cases) {
    const std::string path = *dir + "/d";
    // The temporary stream is destroyed at the end of this statement, so the text is on file
    // before checkDumpHeader opens it. Truncating removes the previous case's text.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    base::Error err = checkDumpHeader(path);
    // An Error converts to true when it holds a failure, hence the negation.
    EXPECT_EQ(static_cast<bool>(err), !ok) << text;
    if (err) {
      EXPECT_EQ(err.text(), missing);
    }
  }
  // A file that can't be opened must keep its errno and not be reported as a missing format
  // header.
  EXPECT_EQ(base::ErrnoOf(checkDumpHeader(*dir + "/none")), ENOENT);
  std::filesystem::remove_all(*dir);
}

}  // namespace
}  // namespace torvex::repoworker
