/*
 * Exercises header lines, request helpers, the body limit, the sink-backed response and form
 * parsing. Bytes supplies a request body from memory and can report how much was taken from it.
 * RecordingSink turns each call it receives into one line of text, so a test compares a whole
 * exchange, order included, as a list of strings.
 */
#include "base/http.hpp"

#include <gtest/gtest.h>

#include "base/form.hpp"

namespace torvex::base {
namespace {

// The text and position live in shared pointers, so copies of the source go on from the same place
// instead of starting again. `asked` receives the running total of bytes handed out and has to
// outlive the source.
ByteSource Bytes(std::string text, std::size_t* asked = nullptr) {
  auto data = std::make_shared<std::string>(std::move(text));
  auto at = std::make_shared<std::size_t>(0);
  return [data, at, asked](char* buffer, std::size_t size) -> Result<std::size_t> {
    const std::size_t n = std::min(size, data->size() - *at);
    std::copy_n(data->data() + *at, n, buffer);
    *at += n;
    if (asked != nullptr) *asked = *at;
    return n;
  };
}

TEST(HTTPHeaderTest, KeepsRepeatedLinesAndIgnoresCase) {
  HTTPHeader h;
  h.Add("X-Forwarded-For", "192.0.2.1");
  h.Add("Accept", "*/*");
  h.Add("x-forwarded-for", "192.0.2.2");
  EXPECT_EQ(h.Values("X-FORWARDED-FOR"), (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  EXPECT_EQ(h.Get("x-forwarded-for"), "192.0.2.1");
  EXPECT_TRUE(h.Has("ACCEPT"));
  EXPECT_EQ(h.Get("Missing"), "");
  h.Set("X-Forwarded-For", "one");
  EXPECT_EQ(h.Values("X-Forwarded-For"), std::vector<std::string>{"one"});
  h.Del("accept");
  EXPECT_FALSE(h.Has("Accept"));
  EXPECT_EQ(h.lines().size(), 1u);
}

TEST(HTTPRequestTest, RemoteAddr) {
  HTTPRequest r;
  r.remote_address = "192.0.2.7";
  r.remote_port = "5123";
  EXPECT_EQ(r.RemoteAddr(), "192.0.2.7:5123");
  // An IPv6 address needs brackets only when a port follows, because its own colons would run into
  // the port.
  r.remote_address = "2001:db8::1";
  EXPECT_EQ(r.RemoteAddr(), "[2001:db8::1]:5123");
  r.remote_port.clear();
  EXPECT_EQ(r.RemoteAddr(), "2001:db8::1");
}

TEST(HTTPRequestTest, BodyLimit) {
  HTTPRequest r;
  EXPECT_EQ(ReadBody(r, 4).value(), "");
  r.body = Bytes("1234");
  EXPECT_EQ(ReadBody(r, 4).value(), "1234");
  std::size_t asked = 0;
  // Of 100 bytes on offer only 5 are taken: one past the limit of 4 is enough to know that the
  // body is too large.
  r.body = Bytes(std::string(100, 'x'), &asked);
  Result<std::string> body = ReadBody(r, 4);
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().is(ErrBodyTooLarge));
  EXPECT_EQ(asked, 5u);
}

struct RecordingSink final : HTTPResponseSink {
  std::vector<std::string> events;
  // The head line lists the headers in the order lines() gives them, so it shows exactly what was
  // set when the status went out.
  Error SendHead(int status, const HTTPHeader& header) override {
    std::string e = "head " + std::to_string(status);
    for (const auto& [n, v] : header.lines()) e += " " + n + "=" + v;
    events.push_back(e);
    return {};
  }
  Error SendBody(std::string_view bytes) override {
    events.push_back("body " + std::string(bytes));
    return {};
  }
  Error Flush() override {
    events.push_back("flush");
    return {};
  }
  void Abort() override { events.push_back("abort"); }
};

TEST(SinkResponseTest, OneStatus) {
  RecordingSink sink;
  SinkResponse w(sink);
  w.header().Set("Content-Type", "text/plain");
  w.WriteHeader(404);
  // Set after the status, so it must be missing from the recorded head; the second status is
  // dropped as well.
  w.header().Set("Late", "x");
  w.WriteHeader(500);
  ASSERT_FALSE(w.Write("a"));
  ASSERT_FALSE(w.Flush());
  ASSERT_FALSE(w.Write("b"));
  ASSERT_FALSE(w.Finish());
  EXPECT_EQ(sink.events, (std::vector<std::string>{"head 404 Content-Type=text/plain", "body a",
                                                   "flush", "body b"}));
  EXPECT_EQ(w.status(), 404);
}

TEST(SinkResponseTest, WriteImpliesOKAndAbortEnds) {
  RecordingSink sink;
  SinkResponse w(sink);
  EXPECT_FALSE(w.started());
  ASSERT_FALSE(w.Write("part"));
  EXPECT_TRUE(w.started());
  w.Abort();
  // The second Abort adds no event, and both calls after it return errors without reaching the
  // sink.
  w.Abort();
  EXPECT_TRUE(w.Write("more"));
  EXPECT_TRUE(w.Finish());
  EXPECT_EQ(sink.events, (std::vector<std::string>{"head 200", "body part", "abort"}));

  RecordingSink empty;
  SinkResponse none(empty);
  // Finishing without a write still sends a head, with status 200.
  ASSERT_FALSE(none.Finish());
  EXPECT_EQ(empty.events, std::vector<std::string>{"head 200"});
}

TEST(FormTest, UrlencodedWithLimit) {
  struct Case {
    std::string type, body;
    bool ok;
    FormValues want;
  };
  // The limit is 40 bytes: "a=" with 38 letters just fits and with 39 does not. The type is
  // matched without regard to case or parameters, and a missing type is refused.
  for (const Case& c : std::vector<Case>{
           {"application/x-www-form-urlencoded", "password=a+b%26&action=x&action=y", true,
            {{"password", {"a b&"}}, {"action", {"x", "y"}}}},
           {"Application/X-WWW-Form-Urlencoded; charset=UTF-8", "code=1", true, {{"code", {"1"}}}},
           {"application/x-www-form-urlencoded", "", true, {}},
           {"application/x-www-form-urlencoded", "a=" + std::string(38, 'x'), true,
            {{"a", {std::string(38, 'x')}}}},
           {"application/x-www-form-urlencoded", "a=" + std::string(39, 'x'), false, {}},
           {"application/x-www-form-urlencoded", "a=%zz", false, {}},
           {"multipart/form-data; boundary=x", "a=b", false, {}},
           {"", "a=b", false, {}},
       }) {
    HTTPRequest r;
    if (!c.type.empty()) r.header.Add("Content-Type", c.type);
    r.body = Bytes(c.body);
    Result<FormValues> form = ParseForm(r, 40);
    ASSERT_EQ(bool(form), c.ok) << c.type << " " << c.body;
    if (form) {
      EXPECT_EQ(*form, c.want) << c.body;
    }
  }
  HTTPRequest big;
  big.header.Add("Content-Type", "application/x-www-form-urlencoded");
  big.body = Bytes("a=0123456789");
  EXPECT_TRUE(ParseForm(big, 9).error().is(ErrBodyTooLarge));
  big.header.Set("Content-Type", "text/plain");
  EXPECT_TRUE(ParseForm(big, 9).error().is(ErrNotForm));
}

}  // namespace
}  // namespace torvex::base
