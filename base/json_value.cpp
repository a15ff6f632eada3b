/*
 * Builds, copies, compares and destroys JSON trees in which a value owns its children through its
 * own vectors. The factories start from a null value and set just the fields of their kind, so the
 * others keep their defaults and equality can compare every field whatever the kind. Copying,
 * comparing and destroying use a work list in place of recursion. Both assignments fill a
 * temporary and swap() with it, which leaves the old tree to the destructor.
 */
#include "base/json_value.hpp"

#include "base/json_reader.hpp"
#include "base/quote.hpp"

namespace torvex::base::json {
namespace {

// string() returns a reference, so values of another kind need an empty string that outlives the
// call.
const std::string kNoText;

bool has_children(const Value& v) { return !v.array().empty() || !v.object().empty(); }

}  // namespace

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

// Copies level by level through an explicit work list: the source may nest
// thousands deep.
Value::Value(const Value& other) {
  std::vector<std::pair<const Value*, Value*>> work{{&other, this}};
  while (!work.empty()) {
    auto [from, to] = work.back();
    work.pop_back();
    to->kind_ = from->kind_;
    to->bool_ = from->bool_;
    to->text_ = from->text_;
    // Sized once, before any address is taken: the work list points into this vector, and later
    // growth would leave those pointers dangling.
    to->array_.resize(from->array_.size());
    for (std::size_t i = 0; i < from->array_.size(); ++i) {
      work.emplace_back(&from->array_[i], &to->array_[i]);
    }
    to->object_.resize(from->object_.size());
    for (std::size_t i = 0; i < from->object_.size(); ++i) {
      to->object_[i].name = from->object_[i].name;
      work.emplace_back(&from->object_[i].value, &to->object_[i].value);
    }
  }
}

Value::Value(Value&& other) noexcept
    : kind_(other.kind_),
      bool_(other.bool_),
      text_(std::move(other.text_)),
      array_(std::move(other.array_)),
      object_(std::move(other.object_)) {
  // The kind is copied, not moved, and moved-from strings have an unspecified value; resetting
  // makes the source a proper null.
  other.kind_ = Kind::kNull;
  other.bool_ = false;
  other.text_.clear();
  other.array_.clear();
  other.object_.clear();
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // The copy is finished before the old content goes, so `other` may be a part of this value,
    // and a failed allocation leaves this value unchanged.
    Value copy(other);
    swap(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // The old content dies in `old`, after `other` (which may live inside
    // it) has been moved out.
    Value old(std::move(other));
    swap(old);
  }
  return *this;
}

Value::~Value() {
  if (!has_children(*this)) return;
  std::vector<Value> nested;
  release_children(nested);
  // For [[[1]]] the list gets [[1]], then [1], then nothing. Each `v` has lost its children before
  // it dies, so its own destructor returns at the first check.
  while (!nested.empty()) {
    Value v = std::move(nested.back());
    nested.pop_back();
    v.release_children(nested);
  }
}

void Value::release_children(std::vector<Value>& nested) {
  for (Value& child : array_) {
    if (has_children(child)) nested.push_back(std::move(child));
  }
  for (Entry& entry : object_) {
    if (has_children(entry.value)) nested.push_back(std::move(entry.value));
  }
  array_.clear();
  object_.clear();
}

void Value::swap(Value& other) noexcept {
  std::swap(kind_, other.kind_);
  std::swap(bool_, other.bool_);
  text_.swap(other.text_);
  array_.swap(other.array_);
  object_.swap(other.object_);
}

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

Result<Value> Value::Number(std::string_view text) {
  Result<std::size_t> end = ScanValue(text, 0);
  // A complete array or string would pass the length check too; the first character narrows the
  // text to numbers. The empty test must come before text[0].
  if (!end || *end != text.size() || text.empty() ||
      !(text[0] == '-' || (text[0] >= '0' && text[0] <= '9'))) {
    return Fail(Errorf("json: invalid number literal {}", quote(text)));
  }
  Value v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::string(text);
  return v;
}

Value Value::String(std::string text) {
  Value v;
  v.kind_ = Kind::kString;
  v.text_ = std::move(text);
  return v;
}

Value Value::Array(std::vector<Value> elements) {
  Value v;
  v.kind_ = Kind::kArray;
  v.array_ = std::move(elements);
  return v;
}

Value Value::Object(std::vector<Entry> members) {
  Value v;
  v.kind_ = Kind::kObject;
  v.object_ = std::move(members);
  return v;
}

std::string_view Value::number() const {
  return kind_ == Kind::kNumber ? std::string_view(text_) : std::string_view();
}

const std::string& Value::string() const { return kind_ == Kind::kString ? text_ : kNoText; }

const Value* Value::find(std::string_view name) const {
  // Object() keeps duplicates, so the first of several equal names wins here. The pointer leads
  // into this value and is good only while that member stays in place.
  for (const Entry& entry : object_) {
    if (entry.name == name) return &entry.value;
  }
  return nullptr;
}

bool operator==(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (x->kind_ != y->kind_ || x->bool_ != y->bool_ || x->text_ != y->text_ ||
        x->array_.size() != y->array_.size() || x->object_.size() != y->object_.size()) {
      return false;
    }
    // The sizes were found equal above, so one index serves both sides.
    for (std::size_t i = 0; i < x->array_.size(); ++i) {
      work.emplace_back(&x->array_[i], &y->array_[i]);
    }
    for (std::size_t i = 0; i < x->object_.size(); ++i) {
      if (x->object_[i].name != y->object_[i].name) return false;
      work.emplace_back(&x->object_[i].value, &y->object_[i].value);
    }
  }
  return true;
}

}  // namespace torvex::base::json
