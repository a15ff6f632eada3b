/*
 * Runs JSON texts through decoding, tail inspection and case folding, and compares the exact
 * results, error wording included. The checks for syntax errors, tails and strings are tables of
 * rows walked by one loop, so a new case is usually one more row. Whole-text decoding refuses
 * whatever follows the value, while decoding of the first value returns the offset where it ended,
 * which is then handed to the tail check. The tests share no state and can run in any order.
 */
#include "base/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"
#include "base/quote.hpp"

namespace torvex::base::json {
namespace {

struct SyntaxCase {
  // Rows are built from plain literals, which end at the first NUL byte, so a text with an
  // embedded NUL would be cut short here. Other bytes, invalid UTF-8 included, arrive unchanged.
  std::string text;
  std::string error;
};

TEST(JsonSyntax, ErrorTexts) {
  const SyntaxCase cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[01]", "invalid character '1' after array element"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\'\"", "invalid character '\\'' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"tru", "unexpected end of JSON input"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"fals", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"1x", "invalid character 'x' after top-level value"},
      {"{}{}", "invalid character '{' after top-level value"},
      {"\xe9", "invalid character '\xc3\xa9' looking for beginning of value"},
      {"\x80", "invalid character '\\u0080' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    Value v;
    EXPECT_EQ(Decode(c.text, v).text(), c.error) << quote(c.text);
  }
}

TEST(JsonSyntax, ValidTexts) {
  for (std::string text : {"0", "-0", "-0.5e-3", "1E+2", "\"\"", "[]", "{}", " [ [ ] , { } ] ",
                           "{\"a\":[true,false,null]}", "\"\\/\\b\\f\\n\\r\\t\\u00e9\""}) {
    EXPECT_TRUE(CheckValid(text).ok()) << text;
  }
}

TEST(JsonSyntax, DepthLimit) {
  // nested(2) gives "[[]]", so the argument is exactly the depth reached.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  Value v;
  ASSERT_TRUE(Decode(nested(kMaxDepth), v).ok());
  EXPECT_EQ(Decode(nested(kMaxDepth + 1), v).text(), "exceeded max depth");
  std::string objects;
  // One turn more than the limit, and nothing is closed. Expecting the depth error rather than
  // "unexpected end of JSON input" requires the limit to be checked as a level opens, before the
  // end of the text is met.
  for (std::size_t i = 0; i <= kMaxDepth; ++i) objects += "{\"a\":";
  EXPECT_EQ(Decode(objects, v).text(), "exceeded max depth");
}

// Values at the depth limit are decoded, copied, compared, written and
// destroyed without recursion. (The indented form is left out: its
// indentation alone grows with the square of the depth.)
TEST(JsonSyntax, DeepValueSurvivesEveryOperation) {
  std::string text;
  // Each turn opens two levels, an object and an array, so half the limit (5000 turns) reaches
  // 10000 exactly. With two turns the text would be {"k":[{"k":[1]}]}.
  for (std::size_t i = 0; i < kMaxDepth / 2; ++i) text += "{\"k\":[";
  text += "1";
  for (std::size_t i = 0; i < kMaxDepth / 2; ++i) text += "]}";
  Value v;
  ASSERT_TRUE(Decode(text, v).ok());
  Value copy = v;
  EXPECT_EQ(copy, v);
  // The text has no white space and one member per object, so both the compact and the canonical
  // form must give it back byte for byte.
  EXPECT_EQ(EncodeCompact(copy).value(), text);
  EXPECT_EQ(Canonical(text).value(), text);
}

struct TailCase {
  std::string text;
  TailKind kind;
  // Empty for kEnd and kValue, where the tail carries no error text.
  std::string error;
};

TEST(JsonTail, AfterFirstValue) {
  const TailCase cases[] = {
      {"{\"a\":1}", TailKind::kEnd, ""},
      {"{\"a\":1} \t\r\n", TailKind::kEnd, ""},
      {"{\"a\":1}\n{\"b\":2}", TailKind::kValue, ""},
      {"{\"a\":1} 7", TailKind::kValue, ""},
      {"{\"a\":1}x", TailKind::kInvalid, "invalid character 'x' looking for beginning of value"},
      {"{\"a\":1} {\"b\":", TailKind::kInvalid, "unexpected end of JSON input"},
      {"{\"a\":1}]", TailKind::kInvalid, "invalid character ']' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    Value v;
    Result<std::size_t> end = DecodeFirst(c.text, v);
    ASSERT_TRUE(end.has_value()) << c.text;
    // Every row starts with the same seven-byte value, {"a":1}; a row with a different first value
    // would need its own expected offset.
    EXPECT_EQ(*end, 7u);
    Tail tail = InspectTail(c.text, *end);
    EXPECT_EQ(tail.kind, c.kind) << c.text;
    EXPECT_EQ(tail.error.text(), c.error) << c.text;
  }
}

TEST(JsonTail, NumberEndsAtFirstOtherByte) {
  Value v;
  // Only the first value is decoded, so the x is left for InspectTail; Decode refuses the similar
  // "1x" outright.
  Result<std::size_t> end = DecodeFirst("12x", v);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, 2u);
  EXPECT_EQ(v.number(), "12");
  EXPECT_EQ(InspectTail("12x", *end).kind, TailKind::kInvalid);
  // A malformed first value is an error of DecodeFirst itself.
  EXPECT_EQ(DecodeFirst("[1,", v).error().text(), "unexpected end of JSON input");
}

struct StringCase {
  std::string json;
  std::string decoded;
};

TEST(JsonStrings, Decoding) {
  // Some expected strings are split in two because a C++ hex escape takes every hex digit after
  // it: "\xbdA" would be read as one escape. The surrogate pair d83d, de00 combines as 0x10000 +
  // 0x3d * 0x400 + 0x200 = 0x1f600. Malformed UTF-8 yields one U+FFFD per byte here, so the two
  // bytes e2 82 give two.
  const StringCase cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},  // surrogate pair
      {R"("\ud83d")", "\xef\xbf\xbd"},            // lone high surrogate
      {R"("\ude00x")", "\xef\xbf\xbdx"},          // lone low surrogate
      {R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},  // high surrogate, then no low one
      {R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {"\"caf\xc3\xa9\"", "caf\xc3\xa9"},
      {"\"a\xff"
       "b\"",
       "a\xef\xbf\xbd"
       "b"},                                                         // invalid byte
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},                  // truncated sequence
      {"\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong form
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // encoded surrogate
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(Decode(c.json, out).ok()) << c.json;
    EXPECT_EQ(out, c.decoded) << c.json;
  }
}

TEST(JsonFold, SimpleCaseFolding) {
  EXPECT_EQ(FoldCase("Schema_ID"), "schema_id");
  EXPECT_EQ(FoldCase("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");  // ÉTÉ
  // Folding can change the length: these three bytes become one, and the single byte 0xff below
  // becomes three.
  EXPECT_EQ(FoldCase("\xe2\x84\xaa"), "k");                       // KELVIN SIGN
  EXPECT_EQ(FoldCase("\xc5\xbf"), "s");                           // LATIN SMALL LETTER LONG S
  EXPECT_EQ(FoldCase("a\xff"), "a\xef\xbf\xbd");
}

}  // namespace
}  // namespace torvex::base::json
