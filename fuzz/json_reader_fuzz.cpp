// Feeds arbitrary bytes to the JSON reader: into a record with every kind of
// member (strict and lenient), into a generic value and through the
// canonical form. Whatever decodes must encode, decode again and encode to
// the same canonical bytes, in every writing form.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace {

namespace json = torvex::base::json;
using torvex::base::Result;

// Used by Record as an optional, as a list element and as a plain member, so one small type passes
// through the reader in three positions.
struct Leaf {
  std::string name;
  std::int32_t n = 0;
  bool on = false;

  static auto json_members() {
    using json::kOmitEmpty;
    using json::Member;
    return std::tuple{Member("name", &Leaf::name), Member("n", &Leaf::n, kOmitEmpty),
                      Member("on", &Leaf::on, kOmitEmpty)};
  }
};

// Each member has a different type, so one input can reach the integer, floating point, time,
// bytes, raw, generic and container conversions. Some members are omitted when empty and others
// are not, which puts both writing rules through the round trip.
struct Record {
  std::string text;
  std::int64_t i64 = 0;
  std::uint8_t u8 = 0;
  double f = 0;
  bool b = false;
  torvex::base::Time at;
  json::Bytes blob;
  json::Raw raw;
  json::Value any;
  std::optional<Leaf> maybe;
  std::vector<Leaf> list;
  std::map<std::string, std::vector<std::int16_t>> groups;
  Leaf leaf;

  static auto json_members() {
    using json::kOmitEmpty;
    using json::Member;
    return std::tuple{Member("text", &Record::text),
                      Member("i64", &Record::i64),
                      Member("u8", &Record::u8, kOmitEmpty),
                      Member("f", &Record::f),
                      Member("b", &Record::b, kOmitEmpty),
                      Member("at", &Record::at),
                      Member("blob", &Record::blob, kOmitEmpty),
                      Member("raw", &Record::raw, kOmitEmpty),
                      Member("any", &Record::any),
                      Member("maybe", &Record::maybe, kOmitEmpty),
                      Member("list", &Record::list),
                      Member("groups", &Record::groups, kOmitEmpty),
                      Member("leaf", &Record::leaf)};
  }
};

void check(bool ok, const char* what, std::string_view detail = {}) {
  if (ok) return;
  // detail is a view with no terminating NUL, so its length is passed as the precision.
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

enum class Form { kCompactKeep, kCompactEscape, kIndented };

template <class T>
Result<std::string> encode(const T& v, Form form) {
  switch (form) {
    case Form::kCompactKeep:
      return json::EncodeCompact(v, json::Html::kKeep);
    case Form::kCompactEscape:
      return json::EncodeCompact(v, json::Html::kEscape);
    case Form::kIndented:
      return json::EncodeIndented(v);
  }
  // The switch covers every enumerator; this return only gives the function a result for a value
  // outside them.
  return json::EncodeCompact(v);
}

// Aborts when the text has no canonical form, so callers can compare the returned strings
// directly.
std::string canonical(std::string_view text) {
  Result<std::string> c = json::Canonical(text);
  check(c.has_value(), "canonical form of written text failed", text);
  return *c;
}

// Encodes first, decodes that into second and encodes again, once per form. The two texts are
// compared instead of the values, so T needs no equality operator. A loss in the decode that
// produced first goes unseen here.
template <class T>
void round_trip(const T& first, bool indent) {
  for (Form form : {Form::kCompactKeep, Form::kCompactEscape, Form::kIndented}) {
    if (form == Form::kIndented && !indent) continue;
    Result<std::string> e1 = encode(first, form);
    check(e1.has_value(), "encoding a decoded value failed", e1 ? "" : e1.error().text());
    T second;
    const torvex::base::Error err = json::Decode(*e1, second);
    check(err.ok(), "decoding written text failed", err.text());
    Result<std::string> e2 = encode(second, form);
    check(e2.has_value(), "encoding again failed");
    // Canonical forms are compared, so a difference in spelling alone does not count as a changed
    // value.
    check(canonical(*e1) == canonical(*e2), "round trip changed the value", *e1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The indented form's indentation grows with the square of the depth;
  // deeply nested inputs are written only compact.
  std::size_t openers = 0;
  // Each comparison adds 0 or 1. Brackets inside strings count too, so the sum is an upper bound
  // on the depth: "[[" within a string adds 2 although it nests nothing. With 512 openers the
  // indented form is still written, with 513 it is not.
  for (char c : text) openers += c == '[' || c == '{';
  const bool indent = openers <= 512;

  for (json::Mode mode : {json::Mode::kStrict, json::Mode::kLenient}) {
    // A fresh record for each mode keeps members filled by the strict pass from showing up in the
    // lenient one.
    Record r;
    if (json::Decode(text, r, mode).ok()) round_trip(r, indent);
  }

  // A generic value holds everything the canonical form looks at.
  json::Value v;
  const bool decoded = json::Decode(text, v).ok();
  Result<std::string> c0 = json::Canonical(text);
  // Agreement is required both ways: text that decodes must have a canonical form, and text that
  // is refused must have none.
  check(decoded == c0.has_value(), "canonical form and decoding disagree", text);
  if (decoded) {
    round_trip(v, indent);
    Result<std::string> e = json::EncodeCompact(v);
    check(e.has_value(), "encoding a generic value failed");
    // Compared with the canonical form of the original input, so this catches what the first
    // decode dropped, which round_trip cannot see.
    check(canonical(*e) == *c0, "generic value lost something", text);
  }

  // A stream: the first value, then what follows it.
  Result<std::size_t> end = json::DecodeFirst(text, v, json::Mode::kLenient);
  if (end) {
    // An offset equal to the size is valid and means that the first value reaches the end of the
    // text.
    check(*end <= text.size(), "offset past the end");
    json::Tail tail = json::InspectTail(text, *end);
    // Comparing two booleans checks both directions: an invalid tail must carry an error, and any
    // other kind must carry none.
    check((tail.kind == json::TailKind::kInvalid) == !tail.error.ok(), "tail error mismatch");
    // When nothing follows the first value, that value is the whole document, so the full decode
    // above must have accepted it as well.
    if (tail.kind == json::TailKind::kEnd) check(decoded, "whole text refused but tail is empty");
  }
  return 0;
}
