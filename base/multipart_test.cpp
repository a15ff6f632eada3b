/*
 * Exercises the multipart reader and the boundary parser on bodies held in memory. Chunks plays
 * the network, handing a body out in pieces of a chosen size, and ReadAllParts drives the reader
 * over it in the usual call order: NextPart, then Read until it gives 0, then NextPart again until
 * no part is left. The tests that depend on skipping or on the size of single reads call the
 * reader directly instead.
 */
#include "base/multipart.hpp"

#include <gtest/gtest.h>


namespace torvex::base {
namespace {

// A source giving `data` at most `step` bytes a call.
ByteSource Chunks(std::string data, std::size_t step) {
  // Text and position sit in shared state because the lambda is const: the position can still move
  // from call to call.
  auto state = std::make_shared<std::pair<std::string, std::size_t>>(std::move(data), 0);
  return [state, step](char* out, std::size_t size) -> Result<std::size_t> {
    const std::size_t n = std::min({size, step, state->first.size() - state->second});
    std::copy_n(state->first.data() + state->second, n, out);
    state->second += n;
    return n;
  };
}

struct Got {
  std::string name;
  std::optional<std::string> file;
  std::string data;
};

// The boundary is fixed, so bodies passed in must use XyZ. The first error from NextPart or Read
// is returned and the parts gathered so far are dropped.
Result<std::vector<Got>> ReadAllParts(const std::string& body, std::size_t step) {
  MultipartReader reader(Chunks(body, step), "XyZ");
  std::vector<Got> parts;
  for (;;) {
    Result<std::optional<MultipartPart>> part = reader.NextPart();
    if (!part) return Fail(part.error());
    if (!*part) return parts;
    Got got{(*part)->Name, (*part)->FileName, ""};
    // Smaller than the 12 data bytes of the second part in PartsInEveryChunking, so that part
    // takes more than one Read.
    char buffer[7];
    for (;;) {
      Result<std::size_t> n = reader.Read(buffer, sizeof buffer);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      got.data.append(buffer, *n);
    }
    parts.push_back(std::move(got));
  }
}

TEST(MultipartReaderTest, PartsInEveryChunking) {
  // The expected results rest on these details: text before the first delimiter and after the last
  // is ignored, blanks may follow a delimiter, a header name may be in lower case, filename* wins
  // over filename, and the line break before a delimiter belongs to the delimiter. "--Xy" is only
  // a prefix of one and stays data.
  const std::string body =
      "preamble\r\n--XyZ\r\n"
      "Content-Disposition: form-data; name=\"g\"\r\n\r\n"
      "grant\r\n--XyZ  \r\n"
      "content-disposition: form-data; name=\"file\"; filename=\"plain.txt\"; "
      "filename*=UTF-8''za%C5%BC%C3%B3%C5%82%C4%87.pdf\r\n"
      "Content-Type: application/pdf\r\n\r\n"
      "line\r\n--Xy\r\n\r\n--XyZ--\r\nepilogue";
  // A step of 1 splits every delimiter and header across source calls; 100000 exceeds the body, so
  // there the reader's own request sizes decide.
  for (std::size_t step : {1, 2, 5, 64, 100000}) {
    SCOPED_TRACE(step);
    Result<std::vector<Got>> parts = ReadAllParts(body, step);
    ASSERT_TRUE(parts) << parts.error().text();
    ASSERT_EQ(parts->size(), 2u);
    EXPECT_EQ((*parts)[0].name, "g");
    EXPECT_FALSE((*parts)[0].file);
    EXPECT_EQ((*parts)[0].data, "grant");
    EXPECT_EQ((*parts)[1].name, "file");
    EXPECT_EQ((*parts)[1].file, "zażółć.pdf");
    EXPECT_EQ((*parts)[1].data, "line\r\n--Xy\r\n");
  }
}

TEST(MultipartReaderTest, SkipsUnreadDataAndStreamsLargeParts) {
  const std::string big(300000, 'b');
  const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n" + big +
                           "\r\n--XyZ\r\nContent-Disposition: form-data; name=b\r\n\r\nB\r\n--XyZ--";
  MultipartReader reader(Chunks(body, 1 << 20), "XyZ");
  Result<std::optional<MultipartPart>> a = reader.NextPart();
  ASSERT_TRUE(a && *a);
  // Nothing of a was read, so NextPart itself must pass over its 300000 bytes to reach the next
  // delimiter.
  Result<std::optional<MultipartPart>> b = reader.NextPart();
  ASSERT_TRUE(b && *b) << (b ? "" : b.error().text());
  EXPECT_EQ((*b)->Name, "b");
  char one[4];
  Result<std::size_t> n = reader.Read(one, sizeof one);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(one, *n), "B");
  // B was read without the closing Read that gives 0; NextPart must still find the end.
  Result<std::optional<MultipartPart>> end = reader.NextPart();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

// Each read of a large part gives as much as asked while more is to come:
// the upload's write check runs once per read.
TEST(MultipartReaderTest, ReadsOfALargePartComeWhole) {
  const std::size_t size = 5 * 65536 + 123;
  const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n" +
                           std::string(size, 'b') + "\r\n--XyZ--";
  MultipartReader reader(Chunks(body, 1 << 20), "XyZ");
  Result<std::optional<MultipartPart>> a = reader.NextPart();
  ASSERT_TRUE(a && *a);
  std::vector<char> buffer(65536);
  std::vector<std::size_t> reads;
  for (;;) {
    Result<std::size_t> n = reader.Read(buffer.data(), buffer.size());
    ASSERT_TRUE(n) << n.error().text();
    if (*n == 0) break;
    reads.push_back(*n);
  }
  // The sizes are compared, not just their sum: a short read before the last would fail here even
  // with no byte lost.
  EXPECT_EQ(reads, (std::vector<std::size_t>{65536, 65536, 65536, 65536, 65536, 123}));
}

TEST(MultipartReaderTest, PartsNamingNoFieldAreNameless) {
  // In order: no disposition, a disposition other than form-data, form-data without a name, and a
  // proper field. The second has both name and filename, yet neither may be reported.
  const std::string body =
      "--XyZ\r\nContent-Type: text/plain\r\n\r\nno disposition\r\n"
      "--XyZ\r\nContent-Disposition: attachment; name=f; filename=a.txt\r\n\r\nx\r\n"
      "--XyZ\r\nContent-Disposition: form-data\r\n\r\ny\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=g\r\n\r\nz\r\n--XyZ--";
  Result<std::vector<Got>> parts = ReadAllParts(body, 3);
  ASSERT_TRUE(parts) << parts.error().text();
  ASSERT_EQ(parts->size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*parts)[i].name, "") << i;
    EXPECT_FALSE((*parts)[i].file) << i;
  }
  EXPECT_EQ((*parts)[3].name, "g");
  EXPECT_EQ((*parts)[3].data, "z");
}

TEST(MultipartReaderTest, MalformedBodies) {
  const std::string cd = "Content-Disposition: form-data; name=f\r\n";
  // The cases without a remark are, in order: a charset other than UTF-8, a percent escape that is
  // not hex, an escaped byte that is not UTF-8, headers over the size limit, and text glued to the
  // delimiter.
  const std::string cases[] = {
      "",                                            // no delimiter at all
      "--XyZ\r\n" + cd + "\r\nunterminated",          // ends inside a part
      "--XyZ\r\n" + cd,                              // ends inside the headers
      "--XyZ\r\n" + cd + cd + "\r\nx\r\n--XyZ--",     // two dispositions
      "--XyZ\r\nContent-Disposition: form-data; name=f; filename*=latin1''x\r\n\r\nx\r\n--XyZ--",
      "--XyZ\r\nContent-Disposition: form-data; name=f; filename*=utf-8''%G1\r\n\r\nx\r\n--XyZ--",
      "--XyZ\r\nContent-Disposition: form-data; name=f; filename*=utf-8''%FF\r\n\r\nx\r\n--XyZ--",
      "--XyZ\r\nX-Long: " + std::string(MultipartReader::kMaxHeaderBytes, 'h') + "\r\n" + cd +
          "\r\nx\r\n--XyZ--",
      "--XyZjunk\r\n" + cd + "\r\nx\r\n--XyZ--",
  };
  for (const std::string& body : cases) {
    SCOPED_TRACE(body.substr(0, 80));
    Result<std::vector<Got>> parts = ReadAllParts(body, 3);
    ASSERT_FALSE(parts);
    EXPECT_TRUE(parts.error().is(ErrMultipart)) << parts.error().text();
  }
}

TEST(MultipartBoundaryTest, Cases) {
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=----abc").value_or(""), "----abc");
  EXPECT_EQ(MultipartBoundary("Multipart/Form-Data; boundary=\"a b\"").value_or(""), "a b");
  // A boundary may have at most 70 characters (RFC 2046), so 71 is the first length refused; a
  // missing or empty one and another media type fail too.
  for (const std::string& bad : std::vector<std::string>{"multipart/form-data", "text/plain; boundary=x",
                                "multipart/form-data; boundary=" + std::string(71, 'a'),
                                "multipart/form-data; boundary=\"\""}) {
    Result<std::string> got = MultipartBoundary(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().is(ErrMultipart));
  }
}

}  // namespace
}  // namespace torvex::base
