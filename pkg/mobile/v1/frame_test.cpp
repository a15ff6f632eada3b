/*
 * Runs the frame reader over real pipes, and the writer over both in-memory sinks and a pipe.
 * Frames too large or too finely cut for one process come from a forked child, whose exit the
 * parent collects after reading; short inputs are written whole and then read back in the same
 * process. The cases cover both sides of each size limit, the exact error texts, and the rule that
 * payload bytes are still readable after the header.
 */
#include "pkg/mobile/v1/frame.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

#include "base/files.hpp"

namespace torvex::mobile::v1 {
namespace {

using base::BufferedReader;

std::string RequestFrame(std::string_view header, std::string_view payload) {
  std::string out(kRequestMagic);
  out += "\n" + std::to_string(header.size()) + "\n";
  out.append(header);
  out.append(payload);
  return out;
}

// Forks a writer that sends `bytes` into a pipe in pieces of 1 byte (mode
// 0) or of random sizes up to 5000 bytes (mode 1), then closes it.
pid_t SpawnWriter(const std::string& bytes, int mode, base::Fd& read_end) {
  base::Result<base::Pipe> pipe = base::MakePipe();
  EXPECT_TRUE(pipe);
  const pid_t pid = ::fork();
  // The child drops its copy of the read end, so its writes fail instead of blocking once the
  // parent stops reading. It leaves through _exit on both paths and so never runs the rest of the
  // test program or its exit handlers.
  if (pid == 0) {
    (void)pipe->read.close();
    // The fixed seed repeats the same piece sizes on each run with the same standard library.
    std::mt19937 rng(7);
    std::size_t at = 0;
    while (at < bytes.size()) {
      std::size_t n = mode == 0 ? 1 : std::uniform_int_distribution<std::size_t>(1, 5000)(rng);
      // Cuts the last piece to what is left: with 3 bytes to go and a draw of 5000, 3 are sent.
      n = std::min(n, bytes.size() - at);
      // A failed write becomes exit status 2, which the parent can see through waitpid.
      if (base::WriteAll(pipe->write.get(), std::string_view(bytes).substr(at, n))) _exit(2);
      at += n;
    }
    _exit(0);
  }
  // Only the read end is handed to the caller. The reader sees the end of input once no process
  // holds the write end, so the parent's copy must not outlive this call.
  read_end = std::move(pipe->read);
  return pid;
}

TEST(ReadHeader, FramesFromAChildInPiecesLeaveThePayloadOnTheReader) {
  std::string big_header =
      R"({"schema":"torvex.mobile/v1","pad":")" + std::string(200000, 'h') + "\"}";
  std::string payload;
  // Since 31 is odd, the low byte runs through all 256 values before it repeats (7, 38, 69 and so
  // on), so the payload holds line feeds, carriage returns and NUL bytes that must not be taken
  // for framing.
  for (int i = 0; i < 70000; ++i) payload += static_cast<char>(i * 31 + 7);
  struct Case {
    std::string header;
    std::string payload;
  };
  // The last two payloads and the last header are larger than the reader's 4096-byte buffer, so
  // they need several refills.
  const Case cases[] = {{R"({"a":1})", "PAYLOAD\nwith\r\nbreaks"},
                        {"{}", ""},
                        {R"({"b":2})", payload.substr(0, 9000)},
                        {big_header, payload}};
  for (int mode : {0, 1}) {
    for (const Case& c : cases) {
      if (mode == 0 && c.header.size() > 100) continue;  // byte-sized pieces: the small frames
      base::Fd read_end;
      const pid_t pid = SpawnWriter(RequestFrame(c.header, c.payload), mode, read_end);
      BufferedReader in(base::FdSource(read_end.get()), kReaderBufferBytes);
      base::Result<std::string> header = ReadHeader(in, kRequestMagic, kMaxHeaderBytes);
      ASSERT_TRUE(header) << header.error().text();
      EXPECT_EQ(*header, c.header);
      // The payload is read through `in` and not from the descriptor, because the first payload
      // bytes may already be in the reader's buffer.
      std::string rest(c.payload.size(), '\0');
      ASSERT_TRUE(in.ReadFull(rest.data(), rest.size()).ok());
      EXPECT_EQ(rest, c.payload);
      EXPECT_TRUE(in.ReadByte().error() == base::ErrEOF);
      int status = 0;
      // The wait comes after all input is read. Waiting first could hang, with the child blocked
      // on a full pipe and the parent blocked on the child.
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
  }
}

// Runs ReadHeader over `input`, sent through a pipe that is then closed.
base::Result<std::string> ReadFromPipe(const std::string& input,
                                       std::size_t largest = kMaxHeaderBytes) {
  base::Result<base::Pipe> pipe = base::MakePipe();
  EXPECT_TRUE(pipe);
  // The whole input is written before anything reads it, so it must fit in the pipe's buffer or
  // this call would block forever. The inputs used here are under 200 bytes.
  EXPECT_TRUE(base::WriteAll(pipe->write.get(), input).ok());
  (void)pipe->write.close();
  BufferedReader in(base::FdSource(pipe->read.get()), kReaderBufferBytes);
  return ReadHeader(in, kRequestMagic, largest);
}

TEST(ReadHeader, LimitsAndMalformedFrames) {
  const std::string magic(kRequestMagic);
  const std::string line64(64, 'L');
  struct Case {
    std::string name;
    std::string input;
    std::string header;  // when it succeeds
    // Empty for a case that must succeed; otherwise the complete error text.
    std::string error;
  };
  // The rows sit on the edges of the limits. Sixty-three zeros and a 2 make a length line of
  // exactly 64 bytes that parses as 2, while 65 zeros fail before any parsing. The length 1048577
  // is one more than the largest header. A row that ends early shows in its prefix which of the
  // three reads met the end.
  const Case cases[] = {
      {"bare line feeds", magic + "\n2\n{}", "{}", ""},
      {"carriage returns", magic + "\r\n2\r\n{}", "{}", ""},
      {"zero length", magic + "\n0\n", "", ""},
      {"leading plus", magic + "\n+2\n{}", "{}", ""},
      {"longest length line", magic + "\n" + std::string(63, '0') + "2\n{}", "{}", ""},
      {"64-byte magic is read and compared", line64 + "\n", "",
       "unexpected frame magic \"" + line64 + "\""},
      {"65-byte magic", line64 + "L\n", "", "read frame magic: frame line exceeds limit"},
      {"64 bytes and a carriage return", line64 + "\r\n", "",
       "read frame magic: frame line exceeds limit"},
      {"65-byte length line", magic + "\n" + std::string(65, '0') + "\n", "",
       "read frame header length: frame line exceeds limit"},
      {"wrong magic", "TORVEX-MOBILE-RESULT/1\n2\n{}", "",
       "unexpected frame magic \"TORVEX-MOBILE-RESULT/1\""},
      {"magic with a blank", magic + " \n2\n{}", "", "unexpected frame magic \"TORVEX-MOBILE/1 \""},
      {"negative length", magic + "\n-1\n", "", "invalid frame header length"},
      {"digits then a letter", magic + "\n12a\n", "", "invalid frame header length"},
      {"blank before digits", magic + "\n 2\n{}", "", "invalid frame header length"},
      {"empty length", magic + "\n\n", "", "invalid frame header length"},
      {"sign alone", magic + "\n+\n", "", "invalid frame header length"},
      {"overflow", magic + "\n99999999999999999999\n", "", "invalid frame header length"},
      {"too long", magic + "\n1048577\n", "", "frame header exceeds 1048576 bytes"},
      {"no input", "", "", "read frame magic: EOF"},
      {"end inside magic", "TORVEX-MOB", "", "read frame magic: EOF"},
      {"end before length", magic + "\n", "", "read frame header length: EOF"},
      {"end inside length", magic + "\n12", "", "read frame header length: EOF"},
      {"end before header", magic + "\n2\n", "", "read frame header: EOF"},
      {"end inside header", magic + "\n4\n{}", "", "read frame header: unexpected EOF"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = ReadFromPipe(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, c.header) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.error) << c.name;
    }
  }
  // These two look at the cause beneath the added prefix, so a caller can still tell a clean end
  // from a cut header after wrapping.
  EXPECT_TRUE(ReadFromPipe("TORVEX").error().is(base::ErrEOF));
  // Four bytes are announced and one arrives, which gives the unexpected end. With none at all, as
  // in the row that ends before the header, the plain end of input is reported.
  EXPECT_TRUE(ReadFromPipe(magic + "\n4\n{").error().is(base::ErrUnexpectedEOF));
  // A header of 3 bytes against a limit of 2: the text must name the limit passed by the caller,
  // not kMaxHeaderBytes.
  EXPECT_EQ(ReadFromPipe(magic + "\n3\n{}}", 2).error().text(), "frame header exceeds 2 bytes");
}

TEST(ReadHeader, RefusesAnOversizedLengthWithoutWaitingForTheHeader) {
  base::Result<base::Pipe> pipe = base::MakePipe();
  ASSERT_TRUE(pipe);
  // The writer stays open and sends nothing more: reading any header byte
  // would block this test forever.
  ASSERT_TRUE(base::WriteAll(pipe->write.get(), std::string(kRequestMagic) + "\n1048577\n").ok());
  BufferedReader in(base::FdSource(pipe->read.get()), kReaderBufferBytes);
  base::Result<std::string> got = ReadHeader(in, kRequestMagic, kMaxHeaderBytes);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "frame header exceeds 1048576 bytes");
}

TEST(ReadHeader, LargestHeaderIsAccepted) {
  const std::string header(kMaxHeaderBytes, 'x');
  base::Fd read_end;
  // A child has to send this frame, since a mebibyte would not normally fit in a pipe with nobody
  // reading yet. Random pieces avoid the million writes that mode 0 would need.
  const pid_t pid = SpawnWriter(RequestFrame(header, ""), 1, read_end);
  BufferedReader in(base::FdSource(read_end.get()), kReaderBufferBytes);
  base::Result<std::string> got = ReadHeader(in, kRequestMagic, kMaxHeaderBytes);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->size(), kMaxHeaderBytes);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
}

TEST(WriteFrame, WritesTheElementsInOrder) {
  std::string sink;
  std::vector<std::string> writes;
  // The sink copies each piece, because the view of the first one points into a string local to
  // WriteFrame.
  const base::ByteSink out = [&](std::string_view b) {
    writes.emplace_back(b);
    sink.append(b);
    return base::Error();
  };
  ASSERT_TRUE(WriteFrame(out, kResponseMagic, R"({"a":1})", "raw\nbytes").ok());
  // The 7 counts the bytes of the header {"a":1}. The payload has no length of its own, and its
  // line feed goes out unchanged.
  EXPECT_EQ(sink, "TORVEX-MOBILE-RESULT/1\n7\n{\"a\":1}raw\nbytes");
  EXPECT_EQ(writes.front(), "TORVEX-MOBILE-RESULT/1\n7\n");  // magic and length in one write
  writes.clear();
  ASSERT_TRUE(WriteFrame(out, kResponseMagic, "{}").ok());
  EXPECT_EQ(writes.size(), 2u);  // no empty payload write
}

TEST(WriteFrame, HeaderLimit) {
  std::size_t written = 0;
  const base::ByteSink out = [&](std::string_view b) {
    written += b.size();
    return base::Error();
  };
  ASSERT_TRUE(WriteFrame(out, kResponseMagic, std::string(kMaxHeaderBytes, 'x')).ok());
  // Cleared so that the count covers just the refused call, whose header is one byte over the
  // limit.
  written = 0;
  base::Error err = WriteFrame(out, kResponseMagic, std::string(kMaxHeaderBytes + 1, 'x'));
  EXPECT_EQ(err.text(), "frame header exceeds 1048576 bytes");
  EXPECT_EQ(written, 0u);
}

TEST(WriteFrame, ReturnsTheWriteErrorOfAPipeWithoutReader) {
  struct sigaction ignore {
  }, old{};
  // By default SIGPIPE would end the test process at the write. Ignoring it makes the write return
  // EPIPE, and the old action is put back right after the call.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  base::Result<base::Pipe> pipe = base::MakePipe();
  ASSERT_TRUE(pipe);
  ASSERT_TRUE(pipe->read.close().ok());
  base::Error err = WriteFrame(base::FdSink(pipe->write.get()), kResponseMagic, "{}", "payload");
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(base::ErrnoOf(err), EPIPE);
  // The text has no prefix of its own from WriteFrame, which shows that the sink's error came back
  // as it was.
  EXPECT_EQ(err.text(), "write: Broken pipe");
}

TEST(ReadLimitedLine, DropsOnlyACarriageReturnBeforeTheLineFeed) {
  base::Result<base::Pipe> pipe = base::MakePipe();
  ASSERT_TRUE(pipe);
  // The first line is read as a, CR, b, CR, CR and loses just the last CR. The next is a lone CR,
  // which leaves an empty line, and the third is empty from the start.
  ASSERT_TRUE(base::WriteAll(pipe->write.get(), "a\rb\r\r\n\r\n\n").ok());
  (void)pipe->write.close();
  BufferedReader in(base::FdSource(pipe->read.get()));
  EXPECT_EQ(*readLimitedLine(in, 64), "a\rb\r");
  EXPECT_EQ(*readLimitedLine(in, 64), "");
  EXPECT_EQ(*readLimitedLine(in, 64), "");
  EXPECT_TRUE(readLimitedLine(in, 64).error() == base::ErrEOF);
}

}  // namespace
}  // namespace torvex::mobile::v1
