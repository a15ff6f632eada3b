/*
 * Checks the buffered reader, the descriptor source and sink, and the bounded read against inputs
 * whose chunk sizes are known. ChunkSource scripts what each source call returns and records how
 * it was asked, so a test can tell a buffered read from a direct one. The pipe test runs the same
 * reader over real descriptors.
 */
#include "base/bufio.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <string>

#include "base/files.hpp"

namespace torvex::base {
namespace {

// Hands out the given chunks one per call, then the end (or `failure`).
struct ChunkSource {
  // Chunks should not be empty: an empty one would come out as 0 bytes, which a reader takes for
  // the end.
  explicit ChunkSource(std::deque<std::string> pieces = {}, Error fail = {})
      : chunks(std::move(pieces)), failure(std::move(fail)) {}

  std::deque<std::string> chunks;
  Error failure;
  std::size_t calls = 0;
  // The biggest size requested in one call; it shows whether a read went through the buffer or
  // past it.
  std::size_t largest_request = 0;

  // The returned callable holds `this`, so the ChunkSource has to outlive the reader using it.
  ByteSource source() {
    return [this](char* buffer, std::size_t size) -> Result<std::size_t> {
      ++calls;
      largest_request = std::max(largest_request, size);
      if (chunks.empty()) {
        if (failure) return Fail(failure);
        return 0;
      }
      std::string& front = chunks.front();
      // A chunk larger than the request is split, and its remainder stays at the front for the
      // next call.
      const std::size_t n = std::min(size, front.size());
      front.copy(buffer, n);
      front.erase(0, n);
      if (front.empty()) chunks.pop_front();
      return n;
    };
  }
};

// The first fill takes "ab" and leaves one byte buffered. ReadFull for 5 is below the buffer size
// of 8, so it goes through two fills, 4 bytes from "cdef" and 1 from "g".
TEST(BufferedReader, BytesThenTheRestFromTheSameBuffer) {
  ChunkSource src({"ab", "cdef", "g"});
  BufferedReader reader(src.source(), 8);
  EXPECT_EQ(*reader.ReadByte(), 'a');
  EXPECT_EQ(reader.buffered(), 1u);
  EXPECT_EQ(*reader.ReadByte(), 'b');
  std::string rest(5, '\0');
  ASSERT_TRUE(reader.ReadFull(rest.data(), rest.size()).ok());
  EXPECT_EQ(rest, "cdefg");
  Result<char> end = reader.ReadByte();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error() == ErrEOF);
}

TEST(BufferedReader, ShortInputTellsNothingReadFromPartlyRead) {
  {
    ChunkSource src;
    BufferedReader reader(src.source());
    char out[4];
    EXPECT_TRUE(reader.ReadFull(out, sizeof out) == ErrEOF);
  }
  {
    ChunkSource src({"xy"});
    BufferedReader reader(src.source());
    char out[4];
    Error err = reader.ReadFull(out, sizeof out);
    EXPECT_TRUE(err == ErrUnexpectedEOF);
    EXPECT_EQ(err.text(), "unexpected EOF");
  }
  {
    const Error broken = Error::New("broken source");
    // Two bytes arrive before the failure, yet the source's own error must come back, not
    // ErrUnexpectedEOF.
    ChunkSource src({"xy"}, broken);
    BufferedReader reader(src.source());
    char out[4];
    EXPECT_TRUE(reader.ReadFull(out, sizeof out) == broken);
  }
}

// 100 is at least the buffer size of 16, so the one request reaches the source at full size.
TEST(BufferedReader, LargeReadsSkipTheBuffer) {
  ChunkSource src({std::string(100, 'z')});
  BufferedReader reader(src.source(), 16);
  std::string out(100, '\0');
  ASSERT_TRUE(reader.ReadFull(out.data(), out.size()).ok());
  EXPECT_EQ(out, std::string(100, 'z'));
  EXPECT_EQ(src.largest_request, 100u);
  EXPECT_EQ(src.calls, 1u);
}

TEST(FdSourceAndSink, ThroughAPipe) {
  Result<Pipe> pipe = MakePipe();
  ASSERT_TRUE(pipe);
  ASSERT_TRUE(FdSink(pipe->write.get())("hello").ok());
  // With the write end closed, the read after "hello" sees the end of the pipe instead of
  // blocking.
  ASSERT_TRUE(pipe->write.close().ok());
  BufferedReader reader(FdSource(pipe->read.get()));
  std::string out(5, '\0');
  ASSERT_TRUE(reader.ReadFull(out.data(), out.size()).ok());
  EXPECT_EQ(out, "hello");
  EXPECT_TRUE(reader.ReadByte().error() == ErrEOF);
}

TEST(ReadAtMost, StopsAtTheLimitOrTheEnd) {
  const std::string text = "0123456789";
  std::size_t at = 0;
  std::size_t asked = 0;
  // Gives at most 3 bytes per call, so a limit of 7 is met by requests for 7, 4 and 1 bytes
  // yielding 3, 3 and 1.
  const ByteSource source = [&](char* buf, std::size_t n) -> Result<std::size_t> {
    asked += n;
    const std::size_t take = std::min({n, std::size_t{3}, text.size() - at});
    text.copy(buf, take, at);
    at += take;
    return take;
  };
  Result<std::string> head = ReadAtMost(source, 7);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, "0123456");
  EXPECT_EQ(at, 7u);  // nothing past the limit was asked for
  // Continues at offset 7 and ends on a 0-byte read, well short of its limit.
  Result<std::string> rest = ReadAtMost(source, 100);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "789");
  const ByteSource failing = [](char*, std::size_t) -> Result<std::size_t> {
    return Fail(Error::New("boom"));
  };
  EXPECT_EQ(ReadAtMost(failing, 4).error().text(), "boom");
}

}  // namespace
}  // namespace torvex::base
