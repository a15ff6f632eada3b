// Records and the per-type codecs.
//
// A record lists its members once, in a static member function; that one
// table drives writing (members in this order, names as given) and reading:
//
//   struct ErrorBody {
//     std::string code;
//     std::string message;
//     std::map<std::string, std::string> details;
//     static auto json_members() {
//       using json::Member; using json::kOmitEmpty;
//       return std::tuple{Member("code", &ErrorBody::code),
//                         Member("message", &ErrorBody::message),
//                         Member("details", &ErrorBody::details, kOmitEmpty)};
//     }
//   };
//
// Member types: std::string; bool; every integer type (range-checked); double;
// base::Time (RFC 3339 text); Bytes (standard base64 with padding); Raw (any
// value, kept as its text); Value (any value, generic); std::optional<T>
// (null or missing reads as nullopt, nullopt writes null); std::vector<T>;
// std::map<std::string, T>; other records.
//
// Reading into a member starts from its default value, the one it has in a
// default-constructed record: a literal null leaves it there (Raw alone
// keeps "null" as its text), and a member that occurs twice is reset and
// read again, so the last occurrence wins. A kOmitEmpty member is left out
// when written if it is empty: empty text, false, zero, no elements,
// nullopt, an empty Raw or Bytes. A record or a Time is never empty.
//
// Other value types plug in with a specialization of Codec. `read` is given
// a target holding its default value and never a null (unless the codec
// declares `static constexpr bool kReadsNull = true`); a value it cannot
// take is reported with the Reader's errors, which name the member:
//
//   enum class Color { kRed, kBlue };
//   template <>
//   struct json::Codec<Color> {
//     static std::string_view type_name() { return "color"; }
//     static base::Error read(json::Reader& in, Color& out) {
//       std::string text;
//       if (base::Error err = in.read_string(text, type_name())) return err;
//       if (text == "red") out = Color::kRed;
//       else if (text == "blue") out = Color::kBlue;
//       else return in.value_error(base::Errorf("unknown color {}", base::quote(text)));
//       return {};
//     }
//     static void write(json::Writer& out, Color c) {
//       out.string(c == Color::kRed ? "red" : "blue");
//     }
//     static bool is_empty(Color) { return false; }
//   };
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/encoding.hpp"
#include "base/error.hpp"
#include "base/json_reader.hpp"
#include "base/json_value.hpp"
#include "base/json_writer.hpp"
#include "base/quote.hpp"
#include "base/time.hpp"

namespace torvex::base::json {

// Byte strings, written as standard base64 with padding.
using Bytes = std::vector<std::uint8_t>;

// How an empty member is written: as itself, left out, or as null (an
// absent list, for readers that tell "none" from "empty").
enum class Omit { kNever, kWhenEmpty, kNullWhenEmpty };
inline constexpr Omit kOmitEmpty = Omit::kWhenEmpty;
inline constexpr Omit kNullEmpty = Omit::kNullWhenEmpty;

template <class Record, class Field>
struct MemberSpec {
  std::string_view name;
  Field Record::*field;
  Omit omit;
};

// One entry of a record's member table.
template <class Record, class Field>
constexpr MemberSpec<Record, Field> Member(std::string_view name, Field Record::*field,
                                           Omit omit = Omit::kNever) {
  return {name, field, omit};
}

// The codec of a value type: type_name(), read(), write(), is_empty().
template <class T>
struct Codec;

template <class T>
concept RecordType = requires {
  T::json_members();
};

template <class T>
concept ReadsNull = requires {
  requires Codec<T>::kReadsNull;
};

// Reads the next value into `out`, which holds its default value.
template <class T>
Error ReadValue(Reader& in, T& out) {
  if constexpr (!ReadsNull<T>) {
    if (in.peek() == Kind::kNull) {
      in.take_null();
      return {};
    }
  }
  return Codec<T>::read(in, out);
}

template <class T>
void WriteValue(Writer& out, const T& v) {
  Codec<T>::write(out, v);
}

template <class T>
bool IsEmpty(const T& v) {
  return Codec<T>::is_empty(v);
}

namespace detail {

template <class T>
inline constexpr std::size_t kMemberCount =
    std::tuple_size_v<std::remove_cvref_t<decltype(T::json_members())>>;

// The index of the member `name` reads into, or kMemberCount<T>: an exact
// match first, then the first member whose name folds to the same text.
template <class T>
std::size_t FindMember(std::string_view name) {
  constexpr std::size_t n = kMemberCount<T>;
  static const std::array<std::string_view, n> names =
      std::apply([](const auto&... m) { return std::array<std::string_view, n>{m.name...}; },
                 T::json_members());
  static const std::array<std::string, n> folded = [] {
    std::array<std::string, n> out;
    for (std::size_t i = 0; i < n; ++i) out[i] = FoldCase(names[i]);
    return out;
  }();
  for (std::size_t i = 0; i < n; ++i) {
    if (names[i] == name) return i;
  }
  const std::string key = FoldCase(name);
  for (std::size_t i = 0; i < n; ++i) {
    if (folded[i] == key) return i;
  }
  return n;
}

// Calls f with the member at a run-time index.
template <class Tuple, class F>
Error VisitMember(const Tuple& members, std::size_t index, F&& f) {
  auto visit = [&]<std::size_t... I>(std::index_sequence<I...>) {
    Error result;
    ((I == index ? (void)(result = f(std::get<I>(members))) : void()), ...);
    return result;
  };
  return visit(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

}  // namespace detail

template <RecordType T>
struct Codec<T> {
  static std::string_view type_name() { return "object"; }

  static Error read(Reader& in, T& out) {
    if (in.peek() != Kind::kObject) return in.type_error(type_name());
    const auto members = T::json_members();
    std::array<bool, detail::kMemberCount<T>> seen{};
    std::string name;
    in.begin_object();
    while (in.next_member(name)) {
      const std::size_t index = detail::FindMember<T>(name);
      if (index == seen.size()) {
        if (in.mode() == Mode::kStrict) return Reader::unknown_field(name);
        in.skip();
        continue;
      }
      Error err = detail::VisitMember(members, index, [&](const auto& member) {
        auto& field = out.*member.field;
        if (seen[index]) {
          T fresh{};
          field = std::move(fresh.*member.field);
        }
        seen[index] = true;
        in.push_path(member.name);
        Error e = ReadValue(in, field);
        in.pop_path();
        return e;
      });
      if (err) return err;
    }
    return {};
  }

  static void write(Writer& w, const T& v) {
    w.begin_object();
    std::apply(
        [&](const auto&... member) {
          [[maybe_unused]] auto one = [&](const auto& m) {
            const auto& field = v.*m.field;
            if (m.omit != Omit::kNever && IsEmpty(field)) {
              if (m.omit == Omit::kWhenEmpty) return;
              w.key(m.name);
              w.null();
              return;
            }
            w.key(m.name);
            WriteValue(w, field);
          };
          (one(member), ...);
        },
        T::json_members());
    w.end_object();
  }

  static bool is_empty(const T&) { return false; }
};

template <>
struct Codec<std::string> {
  static std::string_view type_name() { return "string"; }
  static Error read(Reader& in, std::string& out) { return in.read_string(out); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static bool is_empty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<bool> {
  static std::string_view type_name() { return "bool"; }
  static Error read(Reader& in, bool& out) { return in.read_bool(out); }
  static void write(Writer& w, bool v) { w.boolean(v); }
  static bool is_empty(bool v) { return !v; }
};

template <class T>
concept IntegerType = std::integral<T> && !std::same_as<T, bool>;

template <IntegerType T>
struct Codec<T> {
  static std::string_view type_name() {
    static const std::string name =
        (std::is_signed_v<T> ? "int" : "uint") + std::to_string(8 * sizeof(T));
    return name;
  }
  static Error read(Reader& in, T& out) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t v = 0;
      Error err = in.read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                 type_name());
      if (!err) out = static_cast<T>(v);
      return err;
    } else {
      std::uint64_t v = 0;
      Error err = in.read_unsigned(v, std::numeric_limits<T>::max(), type_name());
      if (!err) out = static_cast<T>(v);
      return err;
    }
  }
  static void write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.integer(v);
    } else {
      w.unsigned_integer(v);
    }
  }
  static bool is_empty(T v) { return v == 0; }
};

template <>
struct Codec<double> {
  static std::string_view type_name() { return "float64"; }
  static Error read(Reader& in, double& out) { return in.read_double(out); }
  static void write(Writer& w, double v) { w.number(v); }
  static bool is_empty(double v) { return v == 0; }
};

// Times are held to the years 0001 to 9999 in UTC, the ones RFC 3339 text
// reads back as: an offset may carry a parsed time past either end, and such
// a time is refused when read and when written.
template <>
struct Codec<Time> {
  static std::string_view type_name() { return "time"; }
  static bool in_range(const Time& t) {
    return t.unix_seconds() >= -62135596800 && t.unix_seconds() <= 253402300799;
  }
  static Error read(Reader& in, Time& out) {
    std::string text;
    if (Error err = in.read_string(text, type_name())) return err;
    Result<Time> t = ParseRFC3339(text);
    if (!t) return in.value_error(t.error());
    if (!in_range(*t)) {
      return in.value_error(Errorf("time {} is outside the years 0001 to 9999", quote(text)));
    }
    out = *t;
    return {};
  }
  static void write(Writer& w, const Time& v) {
    if (!in_range(v)) {
      w.fail(Errorf("json: time {} is outside the years 0001 to 9999", FormatRFC3339(v)));
    }
    w.string(FormatRFC3339(v));
  }
  static bool is_empty(const Time&) { return false; }
};

template <>
struct Codec<Bytes> {
  static std::string_view type_name() { return "[]byte"; }
  static Error read(Reader& in, Bytes& out) {
    std::string text;
    if (Error err = in.read_string(text, type_name())) return err;
    Result<std::string> bytes = Base64Decode(text);
    if (!bytes) return in.value_error(bytes.error());
    out.assign(bytes->begin(), bytes->end());
    return {};
  }
  static void write(Writer& w, const Bytes& v) {
    w.string(Base64Encode(std::string_view(reinterpret_cast<const char*>(v.data()), v.size())));
  }
  static bool is_empty(const Bytes& v) { return v.empty(); }
};

template <>
struct Codec<Raw> {
  static constexpr bool kReadsNull = true;
  static std::string_view type_name() { return "json"; }
  static Error read(Reader& in, Raw& out) {
    out.text = in.skip();
    return {};
  }
  static void write(Writer& w, const Raw& v) { w.raw(v.text); }
  static bool is_empty(const Raw& v) { return v.empty(); }
};

template <>
struct Codec<Value> {
  static std::string_view type_name() { return "json"; }
  static Error read(Reader& in, Value& out) {
    in.take_value(out);
    return {};
  }
  static void write(Writer& w, const Value& v) { w.value(v); }
  static bool is_empty(const Value& v) { return v.is_null(); }
};

template <class T>
struct Codec<std::optional<T>> {
  static std::string_view type_name() { return Codec<T>::type_name(); }
  static Error read(Reader& in, std::optional<T>& out) {
    out.emplace();
    return Codec<T>::read(in, *out);
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      WriteValue(w, *v);
    } else {
      w.null();
    }
  }
  static bool is_empty(const std::optional<T>& v) { return !v.has_value(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::string_view type_name() {
    static const std::string name = "[]" + std::string(Codec<T>::type_name());
    return name;
  }
  static Error read(Reader& in, std::vector<T>& out) {
    if (in.peek() != Kind::kArray) return in.type_error(type_name());
    out.clear();  // a default with elements is replaced, not extended
    in.begin_array();
    while (in.next_element()) {
      T element{};
      if (Error err = ReadValue(in, element)) return err;
      out.push_back(std::move(element));
    }
    return {};
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& element : v) WriteValue(w, static_cast<const T&>(element));
    w.end_array();
  }
  static bool is_empty(const std::vector<T>& v) { return v.empty(); }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static std::string_view type_name() {
    static const std::string name = "map[string]" + std::string(Codec<T>::type_name());
    return name;
  }
  static Error read(Reader& in, std::map<std::string, T>& out) {
    if (in.peek() != Kind::kObject) return in.type_error(type_name());
    out.clear();
    std::string key;
    in.begin_object();
    while (in.next_member(key)) {
      auto [it, inserted] = out.try_emplace(key);
      if (!inserted) it->second = T{};
      in.push_path(it->first);
      Error err = ReadValue(in, it->second);
      in.pop_path();
      if (err) return err;
    }
    return {};
  }
  // Keys come out in ascending byte order, the map's own.
  static void write(Writer& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [key, value] : v) {
      w.key(key);
      WriteValue(w, value);
    }
    w.end_object();
  }
  static bool is_empty(const std::map<std::string, T>& v) { return v.empty(); }
};

}  // namespace torvex::base::json
