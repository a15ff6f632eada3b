// Writing JSON text in the system's three forms: compact (one line),
// indented (stored records) and canonical (digests of payloads).
//
// Strings, member names included, are always written with \" \\ \b \f \n
// \r \t, other characters below U+0020 as \u00xx, U+2028 and U+2029 as
// \u2028 and \u2029, and a byte that is not valid UTF-8 as \ufffd; with
// HTML escaping also < > & as \u003c \u003e \u0026. Everything else is
// written as its UTF-8 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_value.hpp"

namespace torvex::base::json {

enum class Html { kEscape, kKeep };

// The codecs (json_record.hpp) write through this. Failures (a raw value
// that is not JSON, a number that is not finite) are kept, the first one
// wins, and finish() reports it.
class Writer {
 public:
  // One line, no white space.
  static Writer Compact(Html html);
  // Two spaces per level, ": " after names, {} and [] when empty; HTML
  // escaping on. No line feed after the value.
  static Writer Indented();
  // Compact with HTML escaping, object members of generic values sorted by
  // name in byte order.
  static Writer Canonical();

  void null();
  void boolean(bool b);
  void integer(std::int64_t v);
  void unsigned_integer(std::uint64_t v);
  // The shortest text that reads back as `v`; exponent form below 1e-6
  // and from 1e21 on. NaN and the infinities fail.
  void number(double v);
  void string(std::string_view text);

  // Objects: begin_object(), then key() and one value per member, then
  // end_object(). Arrays: begin_array(), the values, end_array().
  void begin_object();
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();

  // A JSON text written in this writer's form: white space between tokens
  // dropped (re-indented when indented), strings passed on with their
  // escapes plus the escapes above for the characters that need them. An
  // empty text is written as null.
  void raw(std::string_view json);
  // A generic value, at any depth.
  void value(const Value& v);

  void fail(Error err);

  // The text written, or the first failure.
  [[nodiscard]] Result<std::string> finish() &&;

 private:
  Writer(bool indent, Html html, bool sort_keys)
      : indent_(indent), html_(html == Html::kEscape), sort_keys_(sort_keys) {}

  void before_value();
  void newline(std::size_t depth);
  void number_text(std::string_view literal);
  void raw_string(std::string_view token);

  std::string out_;
  bool indent_;
  bool html_;
  bool sort_keys_;
  // One entry per open container: whether it has an element yet.
  std::vector<bool> open_;
  bool after_key_ = false;
  Error err_;
};

}  // namespace torvex::base::json
