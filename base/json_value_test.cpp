/*
 * Checks generic values from both ends: decoded from text and read through the accessors, or built
 * by the factories and compared with decoded ones. Number spelling, member order and repeated
 * names get the closest look, since re-encoding and equality both depend on them.
 */
#include "base/json_value.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"

namespace torvex::base::json {
namespace {

TEST(JsonValue, KeepsNumberTextAndMemberOrder) {
  const std::string text = R"({"b":[1.0,1e3,-0,12345678901234567890123,0.10],"a":"x","b":{"c":1}})";
  Value v;
  ASSERT_TRUE(Decode(text, v).ok());
  ASSERT_EQ(v.kind(), Kind::kObject);
  // The repeated name keeps its first place and its last value.
  ASSERT_EQ(v.object().size(), 2u);
  EXPECT_EQ(v.object()[0].name, "b");
  EXPECT_EQ(v.object()[1].name, "a");
  EXPECT_EQ(v.find("b")->find("c")->number(), "1");
  EXPECT_EQ(EncodeCompact(v).value(), R"({"b":{"c":1},"a":"x"})");

  // Decoding into a value that still holds the object above must replace it entirely. The 23-digit
  // literal fits no 64-bit integer and has more digits than a double keeps, so it survives only as
  // text.
  ASSERT_TRUE(Decode(R"([1.0,1e3,-0,12345678901234567890123,0.10,1E-2])", v).ok());
  std::vector<std::string_view> numbers;
  for (const Value& e : v.array()) numbers.push_back(e.number());
  EXPECT_EQ(numbers, (std::vector<std::string_view>{"1.0", "1e3", "-0", "12345678901234567890123",
                                                    "0.10", "1E-2"}));
  EXPECT_EQ(EncodeCompact(v).value(), "[1.0,1e3,-0,12345678901234567890123,0.10,1E-2]");
}

TEST(JsonValue, RepeatedNamesInLargeObjects) {
  // Past a few members the names are looked up through an index.
  std::string text = "{";
  // Writes k0 to k39, then repeats k3 and k39 with values of another kind. The count must stay at
  // 40 and both must keep their places, 3 and 39.
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += R"("k3":"last","k39":[]})";
  Value v;
  ASSERT_TRUE(Decode(text, v).ok());
  ASSERT_EQ(v.object().size(), 40u);
  EXPECT_EQ(v.object()[3].value.string(), "last");
  EXPECT_EQ(v.object()[39].value.kind(), Kind::kArray);
}

TEST(JsonValue, Accessors) {
  Value v;
  ASSERT_TRUE(Decode(R"({"s":"t","n":2,"b":true,"z":null,"a":[{}]})", v).ok());
  EXPECT_EQ(v.find("s")->string(), "t");
  EXPECT_EQ(v.find("n")->number(), "2");
  EXPECT_TRUE(v.find("b")->boolean());
  EXPECT_TRUE(v.find("z")->is_null());
  EXPECT_EQ(v.find("a")->array().at(0).kind(), Kind::kObject);
  EXPECT_EQ(v.find("S"), nullptr);  // exact names only
  // Accessors of another kind give that kind's empty value.
  EXPECT_EQ(v.find("n")->string(), "");
  EXPECT_EQ(v.find("s")->number(), "");
  EXPECT_FALSE(v.find("s")->boolean());
  EXPECT_TRUE(v.find("s")->array().empty());
}

TEST(JsonValue, BuildingAndComparing) {
  EXPECT_TRUE(Value::Number("-1.5e3").has_value());
  // "\"1\"" and "[1]" are valid JSON but not numbers; the rest are not JSON at all.
  for (std::string bad : {"", "1x", " 1", "01", "+1", "1.", "\"1\"", "[1]", "NaN"}) {
    EXPECT_FALSE(Value::Number(bad).has_value()) << bad;
  }
  const Value built = Value::Object(
      {{"a", Value::Array({Value::Number("1.0").value(), Value()})}, {"b", Value::String("x")}});
  Value read;
  ASSERT_TRUE(Decode(R"({"a":[1.0,null],"b":"x"})", read).ok());
  EXPECT_EQ(built, read);
  Value other;
  ASSERT_TRUE(Decode(R"({"a":[1,null],"b":"x"})", other).ok());
  EXPECT_NE(built, other);  // numbers compare by their text
  ASSERT_TRUE(Decode(R"({"b":"x","a":[1.0,null]})", other).ok());
  EXPECT_NE(built, other);  // members compare in order

  Value copy = built;
  // The source lives inside the destination, so it has to be copied before the old object is
  // released.
  copy = copy.object()[0].value;  // assigning a part of itself
  EXPECT_EQ(EncodeCompact(copy).value(), "[1.0,null]");
}

}  // namespace
}  // namespace torvex::base::json
