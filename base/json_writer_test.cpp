/*
 * Pins the exact bytes of the output forms, going through the encode and decode helpers and not
 * the writer's own methods. The cases cover string escapes, the indented layout and the spelling
 * of doubles, where decoding the text must also give the number back.
 */
#include "base/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace torvex::base::json {
namespace {

struct EscapeCase {
  std::string value;
  std::string keep;       // compact without HTML escaping
  std::string escape;     // compact with it, and the indented form
  std::string canonical;  // Canonical() of the compact text
};

TEST(JsonWriter, StringEscapesInEveryForm) {
  // The control-byte case passes its length because the text starts with a NUL. The literals with
  // \xff and \xbd are split before the "b", which would otherwise be read as another hex digit.
  const EscapeCase cases[] = {
      {"\"", R"("\"")", R"("\"")", R"("\"")"},
      {"\\", R"("\\")", R"("\\")", R"("\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")",
       R"("\u0000\u0001\u001f")"},
      {"\x7f/", "\"\x7f/\"", "\"\x7f/\"", "\"\x7f/\""},
      {"<a&b>", R"("<a&b>")", R"("\u003ca\u0026b\u003e")", R"("\u003ca\u0026b\u003e")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      // Bytes that are not UTF-8 are written as the escape of U+FFFD; the
      // canonical form, writing decoded text, has the character itself.
      {"a\xff"
       "b\xe2\x82",
       R"("a\ufffdb\ufffd\ufffd")", R"("a\ufffdb\ufffd\ufffd")",
       "\"a\xef\xbf\xbd"
       "b\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeCompact(c.value, Html::kKeep).value(), c.keep);
    EXPECT_EQ(EncodeCompact(c.value, Html::kEscape).value(), c.escape);
    EXPECT_EQ(EncodeIndented(c.value).value(), c.escape);
    // Starts from the unescaped compact text, so HTML characters must gain their escapes on the
    // way through.
    EXPECT_EQ(Canonical(c.keep).value(), c.canonical);
    // Member names are strings like any other.
    const std::map<std::string, int> named{{c.value, 1}};
    EXPECT_EQ(EncodeCompact(named, Html::kKeep).value(), "{" + c.keep + ":1}");
  }
}

TEST(JsonWriter, IndentedLayout) {
  // The map hands over its names sorted, so "empty_list" comes before "list". The members of the
  // generic "object" stay b, a, since the indented form does not sort them.
  const std::map<std::string, Value> record{
      {"list", Value::Array({Value::Number("1").value(), Value::Array({}), Value::Object({})})},
      {"empty_list", Value::Array({})},
      {"empty_object", Value::Object({})},
      {"object", Value::Object({{"b", Value()}, {"a", Value::Bool(false)}})},
  };
  EXPECT_EQ(EncodeIndented(record).value(), R"({
  "empty_list": [],
  "empty_object": {},
  "list": [
    1,
    [],
    {}
  ],
  "object": {
    "b": null,
    "a": false
  }
})");
  EXPECT_EQ(
      EncodeCompact(record).value(),
      R"({"empty_list":[],"empty_object":{},"list":[1,[],{}],"object":{"b":null,"a":false}})");
}

TEST(JsonWriter, Doubles) {
  struct Case {
    double v;
    std::string text;
  };
  // 1e20 and 1e21, like 1e-6 and 1e-7, sit on either side of a switch between fixed and exponent
  // form. The last two are the smallest and largest positive doubles.
  const Case cases[] = {
      {0, "0"},           {-0.0, "-0"},
      {1.5, "1.5"},       {0.1, "0.1"},
      {100, "100"},       {1e20, "100000000000000000000"},
      {1e21, "1e+21"},    {1e-6, "0.000001"},
      {1e-7, "1e-7"},     {-2.5e-10, "-2.5e-10"},
      {5e-324, "5e-324"}, {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeCompact(c.v).value(), c.text);
    // No case has the value 1, so a decode that left `back` untouched would show.
    double back = 1;
    ASSERT_TRUE(Decode(c.text, back).ok());
    // -0.0 equals 0 here; only the text comparison above checks the sign.
    EXPECT_EQ(back, c.v);
  }
  EXPECT_EQ(EncodeCompact(std::nan("")).error().text(), "json: unsupported value: NaN");
  // The bad number comes second in an array, so the error has to last until the writing is
  // finished.
  const std::vector<double> inf{1, -std::numeric_limits<double>::infinity()};
  EXPECT_EQ(EncodeIndented(inf).error().text(), "json: unsupported value: -Inf");
}

}  // namespace
}  // namespace torvex::base::json
