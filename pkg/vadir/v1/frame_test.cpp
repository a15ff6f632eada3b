/*
 * Checks the frame reader and encoder with in-memory byte strings, then with live pipes, then with
 * a round trip. A frame is a magic line, a decimal length line and that many header bytes; payload
 * may follow and is left for the caller. The pipe tests show what bytes in memory can't: that
 * buffering loses no payload and that a silent peer ends the read.
 */
#include "pkg/vadir/v1/frame.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/files.hpp"
#include "pkg/vadir/v1/messages.hpp"

namespace torvex::vadir::v1 {
namespace {

// A row fills either header or error; an empty error selects the success branch of the loop.
struct HeaderCase {
  std::string input;
  std::string header;  // expected header, or empty when an error is due
  std::string error;   // expected error text
};

TEST(ReadHeader, Frames) {
  // A line of 64 bytes is still read whole and refused for its magic, while 65 bytes hit the line
  // limit first.
  const std::string line64(64, 'x');
  // Blanks will do because ReadHeader hands back the bytes without parsing them as JSON; 65536 is
  // the largest length accepted.
  const std::string big(65536, ' ');
  const HeaderCase cases[] = {
      {"TORVEX-VADIR/1\n2\n{}", "{}", ""},
      {"TORVEX-VADIR/1\r\n2\r\n{}", "{}", ""},
      {"TORVEX-VADIR/1\n+00002\n{}rest", "{}", ""},
      {"TORVEX-VADIR/1\n65536\n" + big, big, ""},
      {"TORVEX-VADIR/1\n65537\n{}", "", "invalid Vadir frame header length"},
      {"TORVEX-VADIR/1\n0\n{}", "", "invalid Vadir frame header length"},
      {"TORVEX-VADIR/1\n-1\n{}", "", "invalid Vadir frame header length"},
      {"TORVEX-VADIR/1\n12a\n{}", "", "invalid Vadir frame header length"},
      {"TORVEX-VADIR/1\n\n{}", "", "invalid Vadir frame header length"},
      {"TORVEX-VADIR/1\n99999999999999999999999\n{}", "", "invalid Vadir frame header length"},
      {"TORVEX-VADIR-RESULT/1\n2\n{}", "", "unexpected Vadir frame magic \"TORVEX-VADIR-RESULT/1\""},
      {line64 + "\n2\n{}", "", "unexpected Vadir frame magic \"" + line64 + "\""},
      {line64 + "x\n2\n{}", "", "Vadir frame line exceeds limit"},
      {"TORVEX-VADIR/1\n5\n{}", "", "unexpected end of stream"},
      {"TORVEX-VADIR/1", "", "unexpected end of stream"},
      {"", "", "unexpected end of stream"},
  };
  for (const HeaderCase& c : cases) {
    BufferedReader in = BufferedReader::FromBytes(c.input);
    base::Result<std::string> got = ReadHeader(in, kRequestMagic);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.input.substr(0, 40) << ": " << got.error().text();
      EXPECT_EQ(*got, c.header);
    } else {
      ASSERT_FALSE(got) << c.input.substr(0, 40);
      EXPECT_EQ(got.error().text(), c.error) << c.input.substr(0, 40);
    }
  }
}

TEST(ReadHeader, StaysAtPayloadOnADescriptor) {
  base::Result<base::Pipe> pipe = base::MakePipe();
  ASSERT_TRUE(pipe);
  std::string payload(10000, 'p');
  // One thread writes everything before it reads, so the text has to fit the pipe's buffer; a much
  // larger payload could block here for good.
  ASSERT_FALSE(base::WriteAll(pipe->write.get(), "TORVEX-VADIR/1\n2\n{}" + payload));
  // With the write end closed, the final ReadByte meets end of stream, which it reports as false
  // with an empty error.
  ASSERT_FALSE(pipe->write.close());
  BufferedReader in(pipe->read.get());
  base::Result<std::string> header = ReadHeader(in, kRequestMagic);
  ASSERT_TRUE(header);
  std::string rest(payload.size(), '\0');
  ASSERT_FALSE(in.ReadExact(rest.data(), rest.size()));
  EXPECT_EQ(rest, payload);
  char c = 0;
  base::Error err;
  EXPECT_FALSE(in.ReadByte(c, err));
  EXPECT_FALSE(err);
}

TEST(ReadHeader, AStalledWriterEndsTheRead) {
  base::Result<base::Pipe> pipe = base::MakePipe();
  ASSERT_TRUE(pipe);
  // The length promises 10 bytes but one arrives, and the write end stays open, so only the idle
  // limit can end the read.
  ASSERT_FALSE(base::WriteAll(pipe->write.get(), "TORVEX-VADIR/1\n10\n{"));
  BufferedReader in(pipe->read.get());
  in.SetIdleLimit(20);
  base::Result<std::string> header = ReadHeader(in, kRequestMagic);
  ASSERT_FALSE(header);
  EXPECT_TRUE(header.error().is(ErrStalled));
}

TEST(WriteFrame, RoundTripAndLimit) {
  base::Result<std::string> frame = EncodeFrame(kResultMagic, "{\"a\":1}");
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, "TORVEX-VADIR-RESULT/1\n7\n{\"a\":1}");
  BufferedReader in = BufferedReader::FromBytes(*frame);
  base::Result<std::string> header = ReadHeader(in, kResultMagic);
  ASSERT_TRUE(header);
  EXPECT_EQ(*header, "{\"a\":1}");
  base::Result<std::string> too_big = EncodeFrame(kResultMagic, std::string(65537, ' '));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().text(), "Vadir frame header exceeds limit");
}

}  // namespace
}  // namespace torvex::vadir::v1
