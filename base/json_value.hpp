// Generic JSON values and raw JSON text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace torvex::base::json {

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

// "null", "bool", "number", "string", "array" or "object".
std::string_view KindName(Kind kind);

// One JSON value of any kind. Numbers keep the exact text they were read
// from ("1.0" stays "1.0"), object members keep their order. Values nest
// as deep as the reader allows; copying, comparing and destroying them do
// not recurse, so deep input cannot exhaust the stack.
class Value {
 public:
  struct Entry;

  Value() = default;  // null
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  static Value Bool(bool b);
  // `text` must be a JSON number literal ("-1", "2.50", "1e3").
  static Result<Value> Number(std::string_view text);
  static Value String(std::string text);
  static Value Array(std::vector<Value> elements);
  // Members are kept as given, duplicates included.
  static Value Object(std::vector<Entry> members);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] bool is_null() const { return kind_ == Kind::kNull; }

  // Each accessor gives the empty value of its kind (false, "", no
  // elements) when the value is of another kind.
  [[nodiscard]] bool boolean() const { return kind_ == Kind::kBool && bool_; }
  [[nodiscard]] std::string_view number() const;  // the literal's text
  [[nodiscard]] const std::string& string() const;
  [[nodiscard]] const std::vector<Value>& array() const { return array_; }
  [[nodiscard]] const std::vector<Entry>& object() const { return object_; }

  // The value of the member named exactly `name`, or nullptr.
  [[nodiscard]] const Value* find(std::string_view name) const;

  // Same kind and content, members compared in order.
  friend bool operator==(const Value& a, const Value& b);

 private:
  friend class Reader;

  void swap(Value& other) noexcept;
  // Moves out the children that have children of their own and drops the rest.
  void release_children(std::vector<Value>& nested);

  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::string text_;  // number literal or string
  std::vector<Value> array_;
  std::vector<Entry> object_;
};

struct Value::Entry {
  std::string name;
  Value value;

  friend bool operator==(const Entry& a, const Entry& b) = default;
};

// A JSON value kept as its exact text, first byte to last. Empty means
// absent: it is written as null and counts as empty.
struct Raw {
  Raw() = default;
  explicit Raw(std::string json) : text(std::move(json)) {}

  [[nodiscard]] bool empty() const { return text.empty(); }
  friend bool operator==(const Raw&, const Raw&) = default;

  std::string text;
};

}  // namespace torvex::base::json
