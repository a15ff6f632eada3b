// Reading JSON text: the syntax check with the reader's error texts, the
// look at what follows a value, and the Reader through which the per-type
// codecs (json_record.hpp) take a checked value apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_value.hpp"

namespace torvex::base::json {

// Strict refuses object members that match no member of the record; lenient
// skips them.
enum class Mode { kStrict, kLenient };

// Nesting of objects and arrays beyond this depth is refused.
inline constexpr std::size_t kMaxDepth = 10000;

// Checks the syntax of the one value that starts at `offset` (white space
// before it is skipped) and returns the offset just after its last byte. A
// number ends at the first byte that cannot continue it, so "12x" gives 2.
// Errors are the reader's syntax errors:
//   invalid character 'x' looking for beginning of value
//   invalid character '\n' in string literal
//   unexpected end of JSON input
//   exceeded max depth
Result<std::size_t> ScanValue(std::string_view text, std::size_t offset = 0);

// Succeeds when the text holds exactly one value with only white space
// around it; after the value the error is "invalid character 'x' after
// top-level value" for the first other byte.
Error CheckValid(std::string_view text);

enum class TailKind {
  kEnd,      // only white space is left
  kValue,    // another complete value follows
  kInvalid,  // anything else; Tail::error says why
};

struct Tail {
  TailKind kind = TailKind::kEnd;
  Error error;  // for kInvalid: the syntax error of reading a second value
};

// What follows the value that ended at `offset` (see DecodeFirst). For
// text that is not a value the error is the one reading it as the next
// value gives: "invalid character 'x' looking for beginning of value",
// "unexpected end of JSON input".
Tail InspectTail(std::string_view text, std::size_t offset);

// `text` with Unicode simple case folding applied character by character;
// invalid UTF-8 becomes U+FFFD. Member names match when their foldings do.
std::string FoldCase(std::string_view text);

// A cursor over one value whose syntax ScanValue has checked. The codecs
// look at the next value with peek() and take it with the call for its
// kind; a codec that meets a kind it cannot hold reports type_error().
// The Reader keeps the path of record members and map keys above the
// current value, which its errors name.
class Reader {
 public:
  Reader(std::string_view checked_text, Mode mode) : text_(checked_text), mode_(mode) {}

  [[nodiscard]] Mode mode() const { return mode_; }

  // The kind of the next value.
  [[nodiscard]] Kind peek();

  // Each of these takes the next value, which must be of its kind.
  void take_null();
  bool take_bool();
  std::string_view take_number();      // the literal's text
  void take_string(std::string& out);  // escapes decoded, invalid UTF-8 as U+FFFD
  void take_value(Value& out);         // any value
  std::string_view skip();             // any value, as its exact text

  // Objects: begin_object(), then next_member() until it returns false
  // (which takes the closing brace), reading each member's value in between.
  void begin_object();
  bool next_member(std::string& name);
  // Arrays alike: next_element() is true while a value follows.
  void begin_array();
  bool next_element();

  // Kind-checked reads for the codecs; `type_name` names the target in errors.
  Error read_string(std::string& out, std::string_view type_name = "string");
  Error read_bool(bool& out);
  // An integer literal (no fraction, no exponent) within [min, max].
  Error read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                    std::string_view type_name);
  Error read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view type_name);
  Error read_double(double& out);

  // "json: cannot unmarshal <kind of the next value> into field <path> of
  // type <type_name>" ("into value of type" at the top).
  [[nodiscard]] Error type_error(std::string_view type_name);
  // The same naming the number literal: "cannot unmarshal number 1.5 into ...".
  [[nodiscard]] Error number_error(std::string_view literal, std::string_view type_name);
  // "json: field <path>: <cause>", wrapping the cause ("json: <cause>" at the top).
  [[nodiscard]] Error value_error(const Error& cause) const;
  // json: unknown field "<name>"
  [[nodiscard]] static Error unknown_field(std::string_view name);

  // Member names and map keys on the way down; each segment's text must
  // outlive its push.
  void push_path(std::string_view segment) { path_.push_back(segment); }
  void pop_path() { path_.pop_back(); }
  [[nodiscard]] std::string path() const;

 private:
  void skip_space();
  [[nodiscard]] bool at_end() const { return pos_ >= text_.size(); }

  std::string_view text_;
  std::size_t pos_ = 0;
  Mode mode_;
  std::vector<std::string_view> path_;
};

}  // namespace torvex::base::json
