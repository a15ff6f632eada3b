/*
 * Checks range parsing against a table and the serving of content through a fake response. Serve
 * builds a request, runs ServeContent on text wrapped by FromText and returns a Recorder with the
 * error; FixedBoundary replaces the random source there, so multipart bodies can be compared byte
 * for byte. Recorder freezes the headers at the first status, which lets the tests look at what
 * was sent and not at what was set later. One test hands the multipart body to /usr/bin/python3
 * and so depends on that program.
 */
#include "base/http_range.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "base/tool_testing.hpp"

namespace torvex::base {
namespace {

// Each value is parsed for a resource of 10 bytes, so 9 is the last valid position: "9-9" succeeds
// and "10-" overlaps nothing. An unsatisfiable range next to a good one is dropped, as "10-,0-0"
// shows, while a malformed one fails the whole header.
TEST(ParseRangeTest, Table) {
  struct Case {
    std::string_view value;
    std::vector<ByteRange> want;
    // Null expects success; otherwise the error must match and `want` is not looked at.
    const Error* err = nullptr;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"bytes=0-0", {{0, 1}}},
      {"bytes=-1", {{9, 1}}},
      {"bytes=5-", {{5, 5}}},
      {"bytes=0-100", {{0, 10}}},
      {"bytes=-20", {{0, 10}}},
      {"bytes=9-9", {{9, 1}}},
      {"bytes= 1-2 , 4-5", {{1, 2}, {4, 2}}},
      {"bytes=1-2,,4-5,", {{1, 2}, {4, 2}}},
      {"bytes=10-,0-0", {{0, 1}}},
      {"bytes=10-", {}, &ErrRangeNoOverlap},
      {"bytes=10-20,11-", {}, &ErrRangeNoOverlap},
      {"bytes=-0", {}, &ErrRangeNoOverlap},
      {"bytes=3-1", {}, &ErrRangeInvalid},
      {"bytes=a-", {}, &ErrRangeInvalid},
      {"bytes=1", {}, &ErrRangeInvalid},
      {"bytes=-", {}, &ErrRangeInvalid},
      {"bytes=+1-2", {}, &ErrRangeInvalid},
      {"bytes=1--2", {}, &ErrRangeInvalid},
      {"bytes=--2", {}, &ErrRangeInvalid},
      {"bytes=99999999999999999999-", {}, &ErrRangeInvalid},
      {"items=1-2", {}},
      {"bytes", {}},
      {"Bytes=1-2", {{1, 2}}},
  };
  for (const Case& c : cases) {
    Result<std::vector<ByteRange>> got = ParseRange(c.value, 10);
    if (c.err != nullptr) {
      ASSERT_FALSE(got) << c.value;
      EXPECT_TRUE(got.error().is(*c.err)) << c.value << ": " << got.error().text();
    } else {
      ASSERT_TRUE(got) << c.value << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.value;
    }
  }
  // With no bytes at all even the first position lies past the end.
  EXPECT_TRUE(ParseRange("bytes=0-0", 0).error().is(ErrRangeNoOverlap));
  EXPECT_TRUE(ParseRange("bytes=-5", 0).error().is(ErrRangeNoOverlap));
}

// What a handler's answer looked like on the wire.
class Recorder final : public HTTPResponse {
 public:
  HTTPHeader& header() override { return header_; }
  // The first status wins, and the header copy taken with it ignores later changes to header().
  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
    sent_ = header_;
  }
  Error Write(std::string_view bytes) override {
    // A write without a status implies 200; after an explicit status this call does nothing.
    WriteHeader(200);
    // A write that would pass the limit is refused whole, and none of it reaches `body`.
    if (fail_after && body.size() + bytes.size() > *fail_after) return Error::New("peer gone");
    body.append(bytes);
    return {};
  }
  Error Flush() override { return {}; }
  void Abort() override { aborted = true; }

  [[nodiscard]] int status() const { return status_; }
  [[nodiscard]] std::string sent(std::string_view name) const { return sent_.Get(name); }
  [[nodiscard]] bool has(std::string_view name) const { return sent_.Has(name); }

  std::string body;
  bool aborted = false;
  // Total body bytes accepted before writes fail; unset means they never do.
  std::optional<std::size_t> fail_after;

 private:
  HTTPHeader header_;
  HTTPHeader sent_;
  int status_ = 0;
};

// The lambda keeps its own copy of the text, so the content outlives the argument. The stated size
// is a separate field, which lets a test make the two disagree.
SeekableContent FromText(const std::string& text) {
  return {static_cast<std::int64_t>(text.size()),
          [text](char* out, std::size_t size, std::int64_t offset) -> Result<std::size_t> {
            if (offset >= static_cast<std::int64_t>(text.size())) return 0;
            std::size_t n = std::min(size, text.size() - static_cast<std::size_t>(offset));
            std::memcpy(out, text.data() + offset, n);
            return n;
          }};
}

// ServeContent asks for 15 bytes; 0x11 in hex is "11", which makes a boundary of 30 ones.
Result<std::string> FixedBoundary(std::size_t n) { return std::string(n, '\x11'); }

struct Served {
  Recorder w;
  Error err;
};

// The Content-Type is set before the call, as a handler would do, and shows up again in the part
// heads of a multipart answer.
std::unique_ptr<Served> Serve(const std::string& text, std::vector<std::pair<std::string, std::string>> headers,
                              std::string method = "GET") {
  auto out = std::make_unique<Served>();
  HTTPRequest r;
  r.method = std::move(method);
  for (auto& [n, v] : headers) r.header.Add(n, v);
  out->w.header().Set("Content-Type", "application/octet-stream");
  out->err = ServeContent(out->w, r, FromText(text), FixedBoundary);
  return out;
}

// The expected lengths of error bodies count the line feed: "invalid range" is 13 characters and
// is sent as 14 bytes. The HEAD rows keep the status and headers of the matching GET with an empty
// body.
TEST(ServeContentTest, Answers) {
  const std::string text = "0123456789";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string method;
    int status;
    std::string body;
    std::string content_range;
    std::string content_length;
  };
  const std::vector<Case> cases = {
      {"whole", {}, "GET", 200, text, "", "10"},
      {"one range", {{"Range", "bytes=2-4"}}, "GET", 206, "234", "bytes 2-4/10", "3"},
      {"suffix", {{"Range", "bytes=-1"}}, "GET", 206, "9", "bytes 9-9/10", "1"},
      {"open end", {{"Range", "bytes=5-"}}, "GET", 206, "56789", "bytes 5-9/10", "5"},
      {"beyond end", {{"Range", "bytes=0-99"}}, "GET", 206, text, "bytes 0-9/10", "10"},
      {"past the end", {{"Range", "bytes=10-"}}, "GET", 416, "invalid range: failed to overlap\n",
       "bytes */10", "33"},
      {"malformed", {{"Range", "bytes=x"}}, "GET", 416, "invalid range\n", "bytes */10", "14"},
      {"backwards", {{"Range", "bytes=3-1"}}, "GET", 416, "invalid range\n", "bytes */10", "14"},
      {"other unit", {{"Range", "items=0-1"}}, "GET", 200, text, "", "10"},
      {"if-range", {{"Range", "bytes=2-4"}, {"If-Range", "\"abc\""}}, "GET", 200, text, "", "10"},
      {"if-range date",
       {{"Range", "bytes=2-4"}, {"If-Range", "Sun, 06 Nov 1994 08:49:37 GMT"}}, "GET", 200, text,
       "", "10"},
      {"overlapping total", {{"Range", "bytes=0-9,0-9"}}, "GET", 200, text, "", "10"},
      {"if-none-match star", {{"If-None-Match", "*"}}, "GET", 304, "", "", ""},
      {"if-none-match tag", {{"If-None-Match", "\"x\""}}, "GET", 200, text, "", "10"},
      {"if-match tag", {{"If-Match", "\"x\""}}, "GET", 412, "", "", ""},
      {"if-match star", {{"If-Match", "*"}, {"Range", "bytes=0-0"}}, "GET", 206, "0",
       "bytes 0-0/10", "1"},
      {"head whole", {}, "HEAD", 200, "", "", "10"},
      {"head range", {{"Range", "bytes=2-4"}}, "HEAD", 206, "", "bytes 2-4/10", "3"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Served> s = Serve(text, c.headers, c.method);
    EXPECT_FALSE(s->err) << c.name;
    EXPECT_EQ(s->w.status(), c.status) << c.name;
    EXPECT_EQ(s->w.body, c.body) << c.name;
    EXPECT_EQ(s->w.sent("Content-Range"), c.content_range) << c.name;
    EXPECT_EQ(s->w.sent("Content-Length"), c.content_length) << c.name;
    // The 304, 412 and 416 answers leave ServeContent before Accept-Ranges is set.
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(s->w.sent("Accept-Ranges"), "bytes") << c.name;
    }
  }
}

// ParseRange alone would report no overlap for size 0; ServeContent clears the range first, so the
// answer is an empty 200.
TEST(ServeContentTest, EmptyResourceIgnoresTheRange) {
  std::unique_ptr<Served> s = Serve("", {{"Range", "bytes=0-5"}});
  EXPECT_EQ(s->w.status(), 200);
  EXPECT_EQ(s->w.sent("Content-Length"), "0");
  EXPECT_EQ(s->w.body, "");
}

TEST(ServeContentTest, SeveralRangesAreMultipart) {
  std::unique_ptr<Served> s = Serve("0123456789", {{"Range", "bytes=0-1,5-6"}});
  const std::string boundary = "111111111111111111111111111111";
  EXPECT_EQ(s->w.status(), 206);
  EXPECT_EQ(s->w.sent("Content-Type"), "multipart/byteranges; boundary=" + boundary);
  const std::string want = "--" + boundary +
                           "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: "
                           "application/octet-stream\r\n\r\n01\r\n--" +
                           boundary +
                           "\r\nContent-Range: bytes 5-6/10\r\nContent-Type: "
                           "application/octet-stream\r\n\r\n56\r\n--" +
                           boundary + "--\r\n";
  EXPECT_EQ(s->w.body, want);
  EXPECT_EQ(s->w.sent("Content-Length"), std::to_string(want.size()));
  // With several ranges each part carries its own Content-Range and the answer as a whole has
  // none.
  EXPECT_FALSE(s->w.has("Content-Range"));

  // HEAD has to announce the length of the body it leaves out.
  std::unique_ptr<Served> head = Serve("0123456789", {{"Range", "bytes=0-1,5-6"}}, "HEAD");
  EXPECT_EQ(head->w.sent("Content-Length"), std::to_string(want.size()));
  EXPECT_EQ(head->w.body, "");
}

// Python's email parser splits the multipart answer into its parts.
TEST(ServeContentTest, PythonParsesTheParts) {
  HTTPRequest r;
  r.method = "GET";
  // Against 16 bytes the suffix of 3 starts at 13, hence 13-15 in the expected output.
  r.header.Add("Range", "bytes=0-1, 5-6,-3");
  Recorder w;
  w.header().Set("Content-Type", "application/octet-stream");
  // The default random source is used here, so the boundary is known only from the sent
  // Content-Type, which is put in front of the body for the parser.
  ASSERT_FALSE(ServeContent(w, r, FromText("0123456789abcdef")));
  ASSERT_EQ(w.status(), 206);
  CommandResult result = testing::RunTool(
      "/usr/bin/python3",
      {"-c",
       "import sys, email.parser, email.policy\n"
       "m = email.parser.BytesParser(policy=email.policy.HTTP).parse(sys.stdin.buffer)\n"
       "for p in m.iter_parts():\n"
       "    print(p['Content-Range'], p.get_content_type(), p.get_payload(decode=True).decode())\n"},
      "Content-Type: " + w.sent("Content-Type") + "\r\n\r\n" + w.body);
  ASSERT_TRUE(result.state.success()) << result.stderr_data;
  EXPECT_EQ(result.stdout_data,
            "bytes 0-1/16 application/octet-stream 01\n"
            "bytes 5-6/16 application/octet-stream 56\n"
            "bytes 13-15/16 application/octet-stream def\n");
}

TEST(ServeContentTest, FailureAfterTheStatusAborts) {
  HTTPRequest r;
  r.method = "GET";
  Recorder w;
  SeekableContent short_file = FromText("0123");
  // The first read gives 4 bytes and the next gives 0 at offset 4, after status 200 has gone out.
  short_file.size = 10;  // the file shrank after it was measured
  Error err = ServeContent(w, r, short_file);
  EXPECT_TRUE(err);
  EXPECT_EQ(w.status(), 200);
  EXPECT_TRUE(w.aborted);

  Recorder gone;
  // The 10 bytes arrive in one write, which exceeds 2 at once, so the body stays empty.
  gone.fail_after = 2;
  EXPECT_TRUE(ServeContent(gone, r, FromText("0123456789")));
  EXPECT_TRUE(gone.aborted);
}

}  // namespace
}  // namespace torvex::base
