/*
 * Compares canonical texts byte for byte and as pairs that should or should not agree, and checks
 * which error each bad input gives. The tables rely on Canonical sorting by decoded names and
 * leaving number text alone.
 */
#include "base/json_canonical.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"

namespace torvex::base::json {
namespace {

TEST(JsonCanonical, ExactBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Sorting is by UTF-8 bytes: "Z" (0x5a) precedes "z" (0x7a), and é (0xc3 0xa9) follows both.
  const Case cases[] = {
      {R"( { "b" : 1 , "a" : [ true , false , null ] } )", R"({"a":[true,false,null],"b":1})"},
      {R"({"b":{"y":1,"x":2},"a":{}})", R"({"a":{},"b":{"x":2,"y":1}})"},
      {R"({"a":1,"a":2,"b":0,"a":3})", R"({"a":3,"b":0})"},  // last duplicate kept
      {R"({"é":1,"z":2,"Z":3,"":4})", "{\"\":4,\"Z\":3,\"z\":2,\"\xc3\xa9\":1}"},  // byte order
      {R"({"\u00e9":1,"\u0065":2})", "{\"e\":2,\"\xc3\xa9\":1}"},  // by decoded names
      {R"([1.0,1e3,-0,1E+2,0.50])", "[1.0,1e3,-0,1E+2,0.50]"},
      {R"("\u0041\/\u003C\ud83d\ude00\u2028")", "\"A/\\u003c\xf0\x9f\x98\x80\\u2028\""},
      {"\"\\u0007\xff\"", "\"\\u0007\xef\xbf\xbd\""},
      {"\"x\"\n  \r\t", "\"x\""},
  };
  for (const auto& c : cases) {
    Result<std::string> got = Canonical(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().text();
    EXPECT_EQ(*got, c.out) << c.in;
  }
}

// Number spelling counts, so 1 and 1.0 differ; string escapes do not, because names and text are
// decoded before writing.
TEST(JsonCanonical, SameAndDifferentDigests) {
  struct Case {
    std::string a;
    std::string b;
    bool same;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
      {R"({"a":[1,2]})", "{\n  \"a\": [\n    1,\n    2\n  ]\n}\n", true},
      {R"({"a":"\u0041"})", R"({"a":"A"})", true},
      {R"({"\u0061":"<"})", R"({"a":"\u003c"})", true},
      {R"({"a":1,"a":2})", R"({"a":2})", true},
      {R"({"a":1})", R"({"a":1.0})", false},
      {R"({"a":1e3})", R"({"a":1000})", false},
      {R"([1,2])", R"([2,1])", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Canonical(c.a).value() == Canonical(c.b).value(), c.same) << c.a << " / " << c.b;
  }
}

TEST(JsonCanonical, Failures) {
  // In each of these the first value is complete, so the fault lies in what follows, even where
  // the second value is itself cut short.
  for (std::string trailing : {"{} {}", "{}x", "1 2", "\"a\"]", "{} {\"a\":"}) {
    Result<std::string> got = Canonical(trailing);
    ASSERT_FALSE(got.has_value()) << trailing;
    EXPECT_TRUE(got.error().is(ErrTrailingData)) << trailing;
    EXPECT_EQ(got.error().text(), "trailing data after JSON value");
  }
  EXPECT_EQ(Canonical("").error().text(), "unexpected end of JSON input");
  EXPECT_EQ(Canonical("{\"a\" 1}").error().text(), "invalid character '1' after object key");
  // Here the first value never ends, so the reader's error comes back and the trailing check is
  // not reached.
  EXPECT_FALSE(Canonical("[1,").error().is(ErrTrailingData));
}

}  // namespace
}  // namespace torvex::base::json
