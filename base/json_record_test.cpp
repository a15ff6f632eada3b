/*
 * Runs the record codecs end to end: JSON text goes through Decode or DecodeFirst into small
 * records declared here, and records go out through EncodeCompact or EncodeIndented, with results
 * compared as exact text or field by field. The records differ in what they stress: nesting, name
 * matching, non-empty defaults, integer widths, omission, nulls and raw text. Error wording is
 * part of what is pinned, so rewording a message in the reader or writer means changing the
 * expectations here. Color shows that a type outside the library's own set joins in through its
 * own Codec specialization, which has to come before the records that use it.
 */
#include "base/json_record.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/quote.hpp"

namespace torvex::base {

// kRed is the zero enumerator, so a value-initialized Color is red. Outer defaults to blue
// instead, which lets a test tell the record's default from the type's.
enum class Color { kRed, kBlue };

// Sits in torvex::base, outside the unnamed namespace, because a specialization of json::Codec has
// to be declared in a namespace that encloses the template. It must also precede the first use
// that would instantiate Codec<Color>.
template <>
struct json::Codec<Color> {
  static std::string_view type_name() { return "color"; }
  static Error read(json::Reader& in, Color& out) {
    std::string text;
    // Passing type_name() makes a wrong kind read "of type color"; for {"color":7} the text would
    // otherwise speak of the string that is only the carrier.
    if (Error err = in.read_string(text, type_name())) return err;
    if (text == "red") {
      out = Color::kRed;
    } else if (text == "blue") {
      out = Color::kBlue;
    } else {
      // Gives just the bare reason. The reader puts the member in front, so "green" ends up as:
      // json: field color: unknown color "green".
      return in.value_error(Errorf("unknown color {}", quote(text)));
    }
    return {};
  }
  static void write(json::Writer& out, Color c) { out.string(c == Color::kRed ? "red" : "blue"); }
  // Red counts as empty, so a kOmitEmpty color is left out when red and written when blue,
  // whatever default the record itself gives the member.
  static bool is_empty(Color c) { return c == Color::kRed; }
};

namespace json {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Used nested, in lists, in maps and in optionals. The defaulted comparison lets tests check a
// whole value at once, which exposes fields left over from an earlier read.
struct Inner {
  std::string name;
  std::int64_t size = 0;

  static auto json_members() {
    return std::tuple{Member("name", &Inner::name), Member("size", &Inner::size)};
  }
  friend bool operator==(const Inner&, const Inner&) = default;
};

// One member per codec family, none of them with an Omit setting. Most error tests read into it,
// so renaming a member changes expected messages.
struct Outer {
  std::string id;
  Inner payload;
  std::vector<Inner> items;
  std::map<std::string, std::string> labels;
  std::optional<Inner> extra;
  std::vector<std::string> tags;
  Time created_at;
  Bytes blob;
  Color color = Color::kBlue;

  static auto json_members() {
    return std::tuple{Member("id", &Outer::id),
                      Member("payload", &Outer::payload),
                      Member("items", &Outer::items),
                      Member("labels", &Outer::labels),
                      Member("extra", &Outer::extra),
                      Member("tags", &Outer::tags),
                      Member("created_at", &Outer::created_at),
                      Member("blob", &Outer::blob),
                      Member("color", &Outer::color)};
  }
};

struct ErrorCase {
  std::string text;
  std::string error;
};

// Pins how a path is built. Records push the member name and maps push the key, giving
// payload.size and labels.k; the vector codec pushes nothing, so a bad second element is reported
// as items.size with no index.
TEST(JsonRecord, WrongKindsNameTheMember) {
  // A wrong kind names only the kind ("number"), while a number that has the right kind but does
  // not fit is quoted, as with 1.5 into int64. Type names are composed from the element's, hence
  // []object and []string.
  const ErrorCase cases[] = {
      {"[]", "json: cannot unmarshal array into value of type object"},
      {"\"x\"", "json: cannot unmarshal string into value of type object"},
      {R"({"id":5})", "json: cannot unmarshal number into field id of type string"},
      {R"({"payload":{"size":"x"}})",
       "json: cannot unmarshal string into field payload.size of type int64"},
      {R"({"payload":{"size":1.5}})",
       "json: cannot unmarshal number 1.5 into field payload.size of type int64"},
      {R"({"payload":[]})", "json: cannot unmarshal array into field payload of type object"},
      {R"({"items":{}})", "json: cannot unmarshal object into field items of type []object"},
      {R"({"items":[{"size":1},{"size":true}]})",
       "json: cannot unmarshal bool into field items.size of type int64"},
      {R"({"labels":{"k":1}})", "json: cannot unmarshal number into field labels.k of type string"},
      {R"({"tags":"a"})", "json: cannot unmarshal string into field tags of type []string"},
      {R"({"created_at":1})", "json: cannot unmarshal number into field created_at of type time"},
      {R"({"blob":[1]})", "json: cannot unmarshal array into field blob of type []byte"},
      {R"({"color":"green"})", "json: field color: unknown color \"green\""},
      {R"({"color":7})", "json: cannot unmarshal number into field color of type color"},
      // The syntax of the whole text is checked before any member is read.
      {R"({"id":5,)", "unexpected end of JSON input"},
      // The first failure in the text is the one reported.
      {R"({"id":5,"bogus":1})", "json: cannot unmarshal number into field id of type string"},
      {R"({"bogus":1,"id":5})", "json: unknown field \"bogus\""},
  };
  for (const auto& c : cases) {
    // A new target for each case, so no case depends on what a failed read left behind.
    Outer out;
    EXPECT_EQ(Decode(c.text, out).text(), c.error) << c.text;
  }
}

// The offset cases parse as valid times and fail only on the range check: 00:30 at +01:00 on the
// first day of year 1 is 23:30 UTC the day before, which is earlier than the lowest second
// accepted.
TEST(JsonRecord, BadTimeAndBase64NameTheMember) {
  Outer out;
  Error err = Decode(R"({"created_at":"2024-05-01 10:00:00"})", out);
  EXPECT_THAT(err.text(),
              StartsWith("json: field created_at: parsing time \"2024-05-01 10:00:00\""));
  // The parser's error is kept as the single cause, and the full text is the member prefix
  // followed by that cause's text.
  ASSERT_EQ(err.causes().size(), 1u);
  EXPECT_EQ(err.text(), "json: field created_at: " + err.causes()[0].text());

  // An offset can carry a time out of the years a record holds.
  EXPECT_EQ(Decode(R"({"created_at":"0001-01-01T00:30:00+01:00"})", out).text(),
            "json: field created_at: time \"0001-01-01T00:30:00+01:00\" is outside the years "
            "0001 to 9999");
  // 23:30 at -01:00 is 00:30 UTC on the first day of year 10000, just past the upper end.
  EXPECT_EQ(Decode(R"({"created_at":"9999-12-31T23:30:00-01:00"})", out).text(),
            "json: field created_at: time \"9999-12-31T23:30:00-01:00\" is outside the years "
            "0001 to 9999");
  // The range check compares whole seconds, so the last accepted second, 253402300799, is good
  // with any fraction.
  ASSERT_TRUE(Decode(R"({"created_at":"9999-12-31T23:59:59.999999999Z"})", out).ok());
  // Set directly, one second past the limit, because reading refuses such a time. The codec's
  // write reports it through the writer, and the encoder returns that as its error.
  out.created_at = Time::FromUnix(253402300800);
  EXPECT_EQ(EncodeCompact(out).error().text(),
            "json: time 10000-01-01T00:00:00Z is outside the years 0001 to 9999");

  err = Decode(R"({"blob":"!!!!"})", out);
  EXPECT_THAT(err.text(), StartsWith("json: field blob: "));
  // The expected text is taken from Base64Decode itself, so this checks the prefix without fixing
  // the decoder's wording.
  EXPECT_EQ(err.text(), "json: field blob: " + Base64Decode("!!!!").error().text());
}

// The unknown name sits at the top, inside a nested record and inside a list element. The strict
// error is the same for the three, since it carries the bare name and no path.
TEST(JsonRecord, UnknownMembers) {
  const std::string top = R"({"id":"a","bogus":{"x":[1,{"y":2}]},"payload":{"size":3}})";
  const std::string nested = R"({"id":"a","payload":{"size":3,"bogus":[true]}})";
  const std::string in_list = R"({"id":"a","items":[{"size":1,"bogus":null}]})";
  for (const std::string& text : {top, nested, in_list}) {
    Outer out;
    EXPECT_EQ(Decode(text, out).text(), "json: unknown field \"bogus\"") << text;
    // Lenient reading skips the whole value, nested arrays and objects included, and carries on
    // with the next member.
    Outer lenient;
    ASSERT_TRUE(Decode(text, lenient, Mode::kLenient).ok()) << text;
    EXPECT_EQ(lenient.id, "a");
  }
  Outer out;
  ASSERT_TRUE(Decode(nested, out, Mode::kLenient).ok());
  EXPECT_EQ(out.payload.size, 3);
  // Map keys are data, not members: any key is taken in either mode.
  ASSERT_TRUE(Decode(R"({"labels":{"any thing":"x","ID":"y"}})", out).ok());
  // "ID" stays a key of its own here; only record members are matched without regard to case. It
  // sorts first because upper-case letters precede lower-case ones in byte order.
  EXPECT_EQ(out.labels, (std::map<std::string, std::string>{{"ID", "y"}, {"any thing", "x"}}));
}

// "name" and "NAME" fold to the same text, so their order in the table matters: a spelling that
// matches neither exactly goes to the earlier one.
struct Cased {
  std::string lower;
  std::string upper;
  std::string kind;
  std::string schema;

  static auto json_members() {
    return std::tuple{Member("name", &Cased::lower), Member("NAME", &Cased::upper),
                      Member("kind", &Cased::kind), Member("schema", &Cased::schema)};
  }
};

TEST(JsonRecord, NamesMatchExactlyFirstThenWithoutCase) {
  // The member pointer says which field must receive "v", so a value landing in the wrong one of
  // two similar names is caught.
  struct Case {
    std::string text;
    std::string Cased::*field;
  };
  // "Name" shows both passes: no declared name equals it, so its folded form is compared in table
  // order and stops at index 0, the field lower. "NAME" is found at index 1 in the exact pass and
  // never reaches the folded one.
  const Case cases[] = {
      {R"({"name":"v"})", &Cased::lower},
      {R"({"NAME":"v"})", &Cased::upper},  // exact beats folded
      {R"({"Name":"v"})", &Cased::lower},  // first folded match in declared order
      {R"({"KIND":"v"})", &Cased::kind},
      {"{\"\xe2\x84\xaaind\":\"v\"}", &Cased::kind},  // KELVIN SIGN folds to k
      {"{\"\xc5\xbf"
       "chema\":\"v\"}",
       &Cased::schema},                            // LONG S folds to s
      {R"({"Sch\u0065ma":"v"})", &Cased::schema},  // names are compared decoded
  };
  for (const auto& c : cases) {
    Cased out;
    ASSERT_TRUE(Decode(c.text, out).ok()) << c.text;
    EXPECT_EQ(out.*c.field, "v") << c.text;
  }
  Cased out;
  // A prefix of a declared name is no match; neither pass finds it and strict reading reports it.
  EXPECT_EQ(Decode(R"({"nam":"v"})", out).text(), "json: unknown field \"nam\"");
}

// Repeats are tracked by table index, not by spelling: "id" and "ID" both resolve to index 0, so
// the second counts as a repeat of the first.
TEST(JsonRecord, RepeatedMemberTakesLastValue) {
  Outer out;
  ASSERT_TRUE(Decode(R"({"id":"a","ID":"b"})", out).ok());
  EXPECT_EQ(out.id, "b");

  // A repeated record is read afresh, not merged.
  ASSERT_TRUE(Decode(R"({"payload":{"name":"a","size":1},"payload":{"size":2}})", out).ok());
  // Merging would have left the name "a" from the first occurrence.
  EXPECT_EQ(out.payload, (Inner{"", 2}));

  ASSERT_TRUE(Decode(R"({"items":[{"size":1},{"size":2}],"items":[{"size":3}]})", out).ok());
  EXPECT_EQ(out.items, (std::vector<Inner>{{"", 3}}));

  // Two levels of repetition: the second "labels" drops key "a", and within it the second "b"
  // resets the existing entry before reading "3".
  ASSERT_TRUE(Decode(R"({"labels":{"a":"1"},"labels":{"b":"2","b":"3"}})", out).ok());
  EXPECT_EQ(out.labels, (std::map<std::string, std::string>{{"b", "3"}}));

  // The reset happens before the value is read, so a trailing null does not keep "a": the member
  // goes back to its default and null leaves it there.
  ASSERT_TRUE(Decode(R"({"id":"a","id":null,"extra":{},"extra":null})", out).ok());
  EXPECT_EQ(out.id, "");
  EXPECT_FALSE(out.extra.has_value());
}

// Defaults are non-empty on purpose; with empty ones, replacing, extending and merging would give
// the same results.
struct Defaults {
  std::vector<int> list = {1, 2};
  std::map<std::string, int> map = {{"a", 1}};
  Inner inner = {"n", 5};

  static auto json_members() {
    return std::tuple{Member("list", &Defaults::list), Member("map", &Defaults::map),
                      Member("inner", &Defaults::inner)};
  }
};

TEST(JsonRecord, ReadingStartsFromTheRecordsDefaults) {
  Defaults d;
  ASSERT_TRUE(Decode(R"({"list":[3],"map":{"b":2},"inner":{"size":6}})", d).ok());
  // Lists and maps are cleared before elements are read, so 1 and 2 are gone. A record is filled
  // member by member instead, which is why inner below keeps the name "n" and takes only the size
  // 6.
  EXPECT_EQ(d.list, std::vector<int>{3});
  EXPECT_EQ(d.map, (std::map<std::string, int>{{"b", 2}}));
  EXPECT_EQ(d.inner, (Inner{"n", 6}));
  // The second "inner" is first restored to {"n", 5} from a fresh record, so the size 6 is lost.
  // The list, {3} after the previous call, comes back as {1, 2}: decoding does not build on what
  // the target held before.
  ASSERT_TRUE(Decode(R"({"inner":{"size":6},"inner":{},"list":null})", d).ok());
  EXPECT_EQ(d.inner, (Inner{"n", 5}));  // reset to the default, then read
  EXPECT_EQ(d.list, (std::vector<int>{1, 2}));
}

TEST(JsonRecord, NullLeavesDefaults) {
  Outer out;
  // A leftover value shows that even a top-level null yields a default record and not an untouched
  // one.
  out.id = "stale";
  ASSERT_TRUE(Decode("null", out).ok());
  EXPECT_EQ(out.id, "");

  ASSERT_TRUE(Decode(R"({"id":null,"payload":null,"items":null,"labels":null,"extra":null,)"
                     R"("tags":["a",null,"b"],"created_at":null,"blob":null,"color":null})",
                     out)
                  .ok());
  EXPECT_EQ(out.id, "");
  EXPECT_EQ(out.payload, Inner{});
  EXPECT_TRUE(out.items.empty());
  EXPECT_FALSE(out.extra.has_value());
  // A null element still takes its place in the list as a default value, so the length stays 3 and
  // later positions do not shift.
  EXPECT_EQ(out.tags, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(out.created_at.is_zero());
  EXPECT_EQ(out.color, Color::kBlue);  // the record's own default

  ASSERT_TRUE(Decode(R"({"extra":{}})", out).ok());
  // An empty object makes the optional present with a default Inner. The comparison would fail for
  // nullopt, so it checks presence too.
  EXPECT_EQ(out.extra, Inner{});
  ASSERT_TRUE(Decode(R"({"extra":{"size":4}})", out).ok());
  EXPECT_EQ(out.extra, (Inner{"", 4}));
}

// One member per width and signedness. The initializers matter, as the missing members keep them
// in each single-member case.
struct Ints {
  std::int8_t i8 = 0;
  std::int16_t i16 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  double f64 = 0;

  static auto json_members() {
    return std::tuple{
        Member("i8", &Ints::i8),   Member("i16", &Ints::i16), Member("i32", &Ints::i32),
        Member("i64", &Ints::i64), Member("u8", &Ints::u8),   Member("u16", &Ints::u16),
        Member("u32", &Ints::u32), Member("u64", &Ints::u64), Member("f64", &Ints::f64)};
  }
};

// Each width is tried at or just past a limit: 127 fits int8 and 128 does not. Spelling counts as
// well as value: 1.0, 1e3 and 1E+0 are whole numbers but are refused for having a fraction or
// exponent, and -0 is taken by a signed member yet refused by an unsigned one.
TEST(JsonRecord, IntegerRanges) {
  struct Case {
    std::string member;
    std::string literal;
    std::string type;  // empty when the literal fits
  };
  const Case cases[] = {
      {"i8", "127", ""},
      {"i8", "-128", ""},
      {"i8", "128", "int8"},
      {"i8", "-129", "int8"},
      {"i16", "32767", ""},
      {"i16", "-32769", "int16"},
      {"i32", "-2147483648", ""},
      {"i32", "2147483648", "int32"},
      {"i64", "9223372036854775807", ""},
      {"i64", "-9223372036854775808", ""},
      {"i64", "9223372036854775808", "int64"},
      {"i64", "-9223372036854775809", "int64"},
      {"i64", "-0", ""},
      {"i64", "1.0", "int64"},
      {"i64", "1e3", "int64"},
      {"i64", "1E+0", "int64"},
      {"u8", "255", ""},
      {"u8", "256", "uint8"},
      {"u8", "-1", "uint8"},
      {"u8", "-0", "uint8"},
      {"u16", "65536", "uint16"},
      {"u32", "4294967295", ""},
      {"u32", "4294967296", "uint32"},
      {"u64", "18446744073709551615", ""},
      {"u64", "18446744073709551616", "uint64"},
      {"u64", "0.5", "uint64"},
      {"f64", "1e308", ""},
      {"f64", "1e-400", ""},  // too small reads as zero
      {"f64", "1e400", "float64"},
      {"f64", "-1e400", "float64"},
  };
  for (const auto& c : cases) {
    const std::string text = "{\"" + c.member + "\":" + c.literal + "}";
    Ints out;
    Error err = Decode(text, out);
    if (c.type.empty()) {
      EXPECT_TRUE(err.ok()) << text << ": " << err.text();
    } else {
      // The literal is quoted as it was written, so 1E+0 must appear in the message unchanged.
      EXPECT_EQ(err.text(), "json: cannot unmarshal number " + c.literal + " into field " +
                                c.member + " of type " + c.type);
    }
  }
  Ints out;
  ASSERT_TRUE(Decode(R"({"i8":-128,"u64":18446744073709551615,"f64":-2.5e-3})", out).ok());
  EXPECT_EQ(out.i8, -128);
  // The maximum needs 64 significant bits and a double holds 53, so an exact match shows the value
  // was not read by way of a double.
  EXPECT_EQ(out.u64, 18446744073709551615u);
  EXPECT_EQ(out.f64, -2.5e-3);
}

// Every member is marked kOmitEmpty, including inner and at, whose codecs never report empty;
// those two therefore appear in each expected text.
struct Omittable {
  std::string text;
  bool flag = false;
  std::int32_t count = 0;
  std::uint64_t big = 0;
  double ratio = 0;
  std::vector<std::string> list;
  std::map<std::string, std::int64_t> map;
  std::optional<std::string> maybe;
  Raw raw;
  Bytes blob;
  Value any;
  Color color = Color::kRed;
  Inner inner;
  Time at;

  static auto json_members() {
    return std::tuple{Member("text", &Omittable::text, kOmitEmpty),
                      Member("flag", &Omittable::flag, kOmitEmpty),
                      Member("count", &Omittable::count, kOmitEmpty),
                      Member("big", &Omittable::big, kOmitEmpty),
                      Member("ratio", &Omittable::ratio, kOmitEmpty),
                      Member("list", &Omittable::list, kOmitEmpty),
                      Member("map", &Omittable::map, kOmitEmpty),
                      Member("maybe", &Omittable::maybe, kOmitEmpty),
                      Member("raw", &Omittable::raw, kOmitEmpty),
                      Member("blob", &Omittable::blob, kOmitEmpty),
                      Member("any", &Omittable::any, kOmitEmpty),
                      Member("color", &Omittable::color, kOmitEmpty),
                      Member("inner", &Omittable::inner, kOmitEmpty),
                      Member("at", &Omittable::at, kOmitEmpty)};
  }
};

// With kNullEmpty the key stays and null replaces [] or {}, unlike kOmitEmpty, which drops the
// key.
struct NullWhenEmpty {
  std::vector<std::string> list;
  std::map<std::string, std::string> map;
  static auto json_members() {
    return std::tuple{Member("list", &NullWhenEmpty::list, kNullEmpty),
                      Member("map", &NullWhenEmpty::map, kNullEmpty)};
  }
};

TEST(JsonRecord, NullWhenEmptyWritesAbsentListsAsNull) {
  EXPECT_EQ(EncodeCompact(NullWhenEmpty{}).value(), R"({"list":null,"map":null})");
  EXPECT_EQ(EncodeCompact(NullWhenEmpty{{"a"}, {{"k", "v"}}}).value(),
            R"({"list":["a"],"map":{"k":"v"}})");
  NullWhenEmpty back{{"stale"}, {}};
  ASSERT_TRUE(Decode(R"({"list":null,"map":null})", back).ok());
  // Null reads back as an empty list, so the written form returns to the value it came from.
  EXPECT_TRUE(back.list.empty());
}

TEST(JsonRecord, OmittedWhenEmpty) {
  // A record and a time are never empty.
  EXPECT_EQ(EncodeCompact(Omittable{}).value(),
            R"({"inner":{"name":"","size":0},"at":"0001-01-01T00:00:00Z"})");

  // A plain function pointer suffices because the lambdas capture nothing.
  struct Case {
    void (*set)(Omittable&);
    std::string written;
  };
  // Each case makes one member non-empty by the smallest step. Containers are judged by element
  // count and not content: a list holding "" and a map holding 0 are written, and a single zero
  // byte gives "AA==". Raw is judged by its text, so a literal null counts as present.
  const Case cases[] = {
      {[](Omittable& o) { o.text = "t"; }, R"("text":"t")"},
      {[](Omittable& o) { o.flag = true; }, R"("flag":true)"},
      {[](Omittable& o) { o.count = -1; }, R"("count":-1)"},
      {[](Omittable& o) { o.big = 18446744073709551615u; }, R"("big":18446744073709551615)"},
      {[](Omittable& o) { o.ratio = 0.25; }, R"("ratio":0.25)"},
      {[](Omittable& o) { o.list = {""}; }, R"("list":[""])"},
      {[](Omittable& o) {
         o.map = {{"k", 0}};
       },
       R"("map":{"k":0})"},
      {[](Omittable& o) { o.maybe = ""; }, R"("maybe":"")"},  // present though empty
      {[](Omittable& o) { o.raw = Raw("null"); }, R"("raw":null)"},
      {[](Omittable& o) { o.blob = {0}; }, R"("blob":"AA==")"},
      {[](Omittable& o) { o.any = Value::String(""); }, R"("any":"")"},
      {[](Omittable& o) { o.color = Color::kBlue; }, R"("color":"blue")"},
  };
  for (const auto& c : cases) {
    Omittable o;
    c.set(o);
    // The changed member can be expected first because the table lists inner and at last.
    EXPECT_EQ(EncodeCompact(o).value(),
              "{" + c.written + R"(,"inner":{"name":"","size":0},"at":"0001-01-01T00:00:00Z"})");
  }
}

// maybe_raw and raw differ on null. Raw's codec asks to see nulls and keeps the text, but
// optional<Raw> does not, so the null is consumed before Raw's codec runs and the optional stays
// empty.
struct Nullable {
  std::optional<std::string> text;
  std::optional<Inner> inner;
  std::optional<std::vector<std::string>> list;
  std::optional<Raw> maybe_raw;
  Raw raw;

  static auto json_members() {
    return std::tuple{Member("text", &Nullable::text), Member("inner", &Nullable::inner),
                      Member("list", &Nullable::list), Member("maybe_raw", &Nullable::maybe_raw),
                      Member("raw", &Nullable::raw)};
  }
};

TEST(JsonRecord, OptionalMembers) {
  Nullable n;
  ASSERT_TRUE(
      Decode(R"({"text":null,"inner":null,"list":null,"maybe_raw":null,"raw":null})", n).ok());
  EXPECT_FALSE(n.text || n.inner || n.list || n.maybe_raw);
  EXPECT_EQ(n.raw.text, "null");  // a raw value keeps the literal
  EXPECT_EQ(EncodeCompact(n).value(),
            R"({"text":null,"inner":null,"list":null,"maybe_raw":null,"raw":null})");

  ASSERT_TRUE(Decode(R"({"text":"","list":[],"maybe_raw":{ }})", n).ok());
  EXPECT_EQ(n.text, "");
  // A present but empty list stays distinct from nullopt and is written as [] rather than null.
  EXPECT_EQ(n.list, std::vector<std::string>{});
  EXPECT_EQ(n.maybe_raw->text, "{ }");
  EXPECT_TRUE(n.raw.empty());  // missing: absent, written as null
  // The space kept in "{ }" disappears on writing, as raw text is laid out again in the writer's
  // format.
  EXPECT_EQ(EncodeCompact(n).value(),
            R"({"text":"","inner":null,"list":[],"maybe_raw":{},"raw":null})");
}

struct WithRaw {
  std::string id;
  Raw payload;
  static auto json_members() {
    return std::tuple{Member("id", &WithRaw::id), Member("payload", &WithRaw::payload)};
  }
};

TEST(JsonRecord, RawKeptExactlyAndReformattedOnWrite) {
  // Holds what a parse and rewrite could lose: uneven spacing, a line break between members, the
  // trailing zero of 2.50 and an escape for a plain letter.
  const std::string inner = R"({ "a" : [1, 2.50 ,{ }, [ ]] ,
      "b":"<x>\u0041\n" })";
  WithRaw r;
  ASSERT_TRUE(Decode("{\"id\":\"i\", \"payload\": " + inner + " }", r).ok());
  // The stored text runs from the opening to the closing brace; the blanks around the value in the
  // outer object are not part of it.
  EXPECT_EQ(r.payload.text, inner);

  EXPECT_EQ(EncodeCompact(r, Html::kKeep).value(),
            R"({"id":"i","payload":{"a":[1,2.50,{},[]],"b":"<x>\u0041\n"}})");
  EXPECT_EQ(EncodeCompact(r, Html::kEscape).value(),
            R"({"id":"i","payload":{"a":[1,2.50,{},[]],"b":"\u003cx\u003e\u0041\n"}})");
  // No Html argument is given, and the angle brackets come out escaped, so escaping is the default
  // here.
  EXPECT_EQ(EncodeIndented(r).value(), R"({
  "id": "i",
  "payload": {
    "a": [
      1,
      2.50,
      {},
      []
    ],
    "b": "\u003cx\u003e\u0041\n"
  }
})");

  // Raw text that is not JSON cannot be written.
  r.payload = Raw("{\"a\":");
  EXPECT_EQ(EncodeCompact(r).error().text(),
            "json: invalid raw value: unexpected end of JSON input");
  // A raw value must be exactly one JSON value; a second one after it is an error.
  r.payload = Raw("1 2");
  EXPECT_EQ(EncodeIndented(r).error().text(),
            "json: invalid raw value: invalid character '2' after top-level value");
  // Characters the writer always escapes are escaped inside raw strings too.
  r.payload = Raw("\"\xe2\x80\xa8\xff\"");
  // The input is U+2028 followed by a byte that is not valid UTF-8. The first becomes its escape
  // and the second the replacement character, even under kKeep.
  EXPECT_EQ(EncodeCompact(r, Html::kKeep).value(), R"({"id":"i","payload":"\u2028\ufffd"})");
}

// plain, wide and ull use built-in type names because the integer codec is chosen by concept, not
// by a list of fixed-width types; long or unsigned long long may be a different type from the
// 64-bit aliases.
struct Everything {
  std::string text;
  bool flag = false;
  std::int8_t i8 = 0;
  std::uint16_t u16 = 0;
  int plain = 0;
  long wide = 0;
  unsigned long long ull = 0;
  double ratio = 0;
  Time created_at;
  Bytes blob;
  Raw raw;
  Value any;
  std::optional<std::string> maybe;
  std::optional<Inner> maybe_inner;
  std::vector<std::string> tags;
  std::map<std::string, std::int64_t> counts;
  Inner inner;
  std::vector<Inner> inners;
  std::map<std::string, std::vector<Inner>> groups;
  Color color = Color::kRed;
  std::vector<Color> palette;

  static auto json_members() {
    return std::tuple{Member("text", &Everything::text),
                      Member("flag", &Everything::flag),
                      Member("i8", &Everything::i8),
                      Member("u16", &Everything::u16),
                      Member("plain", &Everything::plain),
                      Member("wide", &Everything::wide),
                      Member("ull", &Everything::ull),
                      Member("ratio", &Everything::ratio),
                      Member("created_at", &Everything::created_at),
                      Member("blob", &Everything::blob),
                      Member("raw", &Everything::raw),
                      Member("any", &Everything::any),
                      Member("maybe", &Everything::maybe),
                      Member("maybe_inner", &Everything::maybe_inner),
                      Member("tags", &Everything::tags),
                      Member("counts", &Everything::counts),
                      Member("inner", &Everything::inner),
                      Member("inners", &Everything::inners),
                      Member("groups", &Everything::groups),
                      Member("color", &Everything::color),
                      Member("palette", &Everything::palette)};
  }
  // Compares every member, so one missing from the table above shows up as a round-trip failure
  // once full_record gives it a non-default value.
  friend bool operator==(const Everything&, const Everything&) = default;
};

// Values sit at limits or need special handling, and each differs from its default, so a member
// that is skipped on reading cannot pass unnoticed.
Everything full_record() {
  Everything e;
  e.text = "<a & b>\n\"q\" \xc3\xa9";
  e.flag = true;
  e.i8 = -128;
  e.u16 = 65535;
  // Written as a subtraction because 2147483648 does not fit an int; the minus sign would apply to
  // a wider literal.
  e.plain = -2147483647 - 1;
  // Needs a 64-bit long; with a narrower one the value would not survive and the expected text
  // would not match.
  e.wide = 9223372036854775807L;
  e.ull = 18446744073709551615ULL;
  e.ratio = -1.25e-7;
  e.created_at = Time::FromUnix(1714550400, 120000000);
  // Four bytes make one full group of three and a remainder of one, hence "AAH+/w==" with two
  // padding signs. The values also bring out + and /, which the URL-safe alphabet replaces.
  e.blob = {0, 1, 254, 255};
  e.raw = Raw(R"({"k":[1,2.0,"x"]})");
  // A Value keeps the spelling 1.0 and the member order z before a, whereas the counts map below
  // is written sorted, a before b.
  e.any = Value::Array({Value::String("s"), Value::Number("1.0").value(), Value(),
                        Value::Object({{"z", Value::Bool(true)}, {"a", Value::Array({})}})});
  e.maybe = "m";
  e.maybe_inner = Inner{"mi", 7};
  e.tags = {"x", "", "y"};
  e.counts = {{"b", 2}, {"a", -1}};
  e.inner = Inner{"in", 3};
  e.inners = {Inner{"one", 1}, Inner{"two", 2}};
  e.groups = {{"g", {Inner{"x", 9}}}, {"empty", {}}};
  e.color = Color::kBlue;
  e.palette = {Color::kRed, Color::kBlue};
  return e;
}

TEST(JsonRecord, RoundTripEveryMemberKind) {
  const Everything e = full_record();
  Result<std::string> compact = EncodeCompact(e, Html::kKeep);
  ASSERT_TRUE(compact.has_value()) << compact.error().text();
  EXPECT_EQ(*compact,
            R"({"text":"<a & b>\n\"q\" )"
            "\xc3\xa9"
            R"(","flag":true,"i8":-128,"u16":65535,"plain":-2147483648,)"
            R"("wide":9223372036854775807,"ull":18446744073709551615,"ratio":-1.25e-7,)"
            R"("created_at":"2024-05-01T08:00:00.12Z","blob":"AAH+/w==",)"
            R"("raw":{"k":[1,2.0,"x"]},"any":["s",1.0,null,{"z":true,"a":[]}],"maybe":"m",)"
            R"("maybe_inner":{"name":"mi","size":7},"tags":["x","","y"],"counts":{"a":-1,"b":2},)"
            R"("inner":{"name":"in","size":3},"inners":[{"name":"one","size":1},)"
            R"({"name":"two","size":2}],"groups":{"empty":[],"g":[{"name":"x","size":9}]},)"
            R"("color":"blue","palette":["red","blue"]})");

  Everything back;
  ASSERT_TRUE(Decode(*compact, back).ok());
  EXPECT_EQ(back, e);

  Result<std::string> indented = EncodeIndented(e);
  ASSERT_TRUE(indented.has_value());
  EXPECT_THAT(*indented, HasSubstr("\n  \"raw\": {\n    \"k\": [\n      1,\n      2.0,\n"));
  EXPECT_THAT(*indented, HasSubstr("\"text\": \"\\u003ca \\u0026 b\\u003e\\n"));
  Everything back2;
  ASSERT_TRUE(Decode(*indented, back2).ok());
  // Indenting changed the whitespace inside the raw member, so its text no longer equals the
  // original; the canonical forms are compared instead.
  EXPECT_EQ(Canonical(back2.raw.text).value(), Canonical(e.raw.text).value());
  // Put back the original text, now that it is checked, so that the comparison below can cover the
  // remaining members.
  back2.raw = e.raw;
  EXPECT_EQ(back2, e);
}

TEST(JsonRecord, DecodeFirstLeavesTheRestToTheCaller) {
  Outer out;
  const std::string text = "{\"id\":\"a\"}\n{\"id\":\"b\"}";
  Result<std::size_t> end = DecodeFirst(text, out);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(out.id, "a");
  // The returned offset is what InspectTail needs to judge the rest; here it finds another value
  // after the line break.
  EXPECT_EQ(InspectTail(text, *end).kind, TailKind::kValue);
  // Strict reading applies to the first value as to a whole text.
  EXPECT_EQ(DecodeFirst("{\"x\":1} 2", out).error().text(), "json: unknown field \"x\"");
  EXPECT_TRUE(DecodeFirst("{\"x\":1} 2", out, Mode::kLenient).has_value());
}

}  // namespace
}  // namespace json
}  // namespace torvex::base
