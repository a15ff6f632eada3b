/*
 * Turns calls and whole values into JSON text, appended to one string that finish() hands over.
 * Each value and each key passes through before_value(), which uses the stack of open containers
 * to decide on commas and line breaks; callers must therefore pair every begin with its end and
 * follow each key with one value. Generic trees are walked with an explicit stack and sent through
 * the same calls, while raw text is checked first and then copied token by token with its own
 * depth counter. A failure is remembered and null is written in its place, so writing goes on
 * until finish() reports it.
 */
#include "base/json_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <numeric>

#include "base/json_reader.hpp"
#include "base/utf8.hpp"

namespace torvex::base::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes written as they are (HTML escaping aside).
constexpr std::array<bool, 128> kPlain = [] {
  std::array<bool, 128> t{};
  // 0x7f counts as plain: JSON requires escapes only below 0x20 and for the quote and backslash.
  // The table covers ASCII alone, so test for c < 0x80 before indexing it.
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

bool is_html(unsigned char c) { return c == '<' || c == '>' || c == '&'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void append_ascii_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
  }
}

void append_quoted(std::string& out, std::string_view s, bool html) {
  out += '"';
  // `start` to `i` is a run of bytes that need no change, copied in one piece when an escape
  // interrupts it. For a"b the quote at 1 flushes "a", writes \" and sets `start` to 2; the final
  // append adds "b".
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kPlain[c] && !(html && is_html(c))) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      append_ascii_escape(out, c);
      start = ++i;
      continue;
    }
    const Utf8Rune r = DecodeRune(s, i);
    // U+2028 and U+2029 decode as valid but still end the run, because they are written as escapes
    // in all forms.
    if (r.valid && r.code != 0x2028 && r.code != 0x2029) {
      i += r.size;
      continue;
    }
    out.append(s.data() + start, i - start);
    out += !r.valid ? "\\ufffd" : r.code == 0x2028 ? "\\u2028" : "\\u2029";
    i += r.size;
    start = i;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

// The end of the string token that starts at `at` (the opening quote).
std::size_t string_token_end(std::string_view json, std::size_t at) {
  std::size_t i = at + 1;
  while (i < json.size()) {
    // Stepping over the escaped byte as well keeps \" from ending the token. A backslash as the
    // last byte takes `i` past the end, hence the min() below.
    if (json[i] == '\\') {
      i += 2;
    } else if (json[i++] == '"') {
      break;
    }
  }
  return std::min(i, json.size());
}

}  // namespace

Writer Writer::Compact(Html html) { return Writer(false, html, false); }
Writer Writer::Indented() { return Writer(true, Html::kEscape, false); }
Writer Writer::Canonical() { return Writer(false, Html::kEscape, true); }

void Writer::newline(std::size_t depth) {
  out_ += '\n';
  out_.append(2 * depth, ' ');
}

void Writer::before_value() {
  // A key has already placed the comma and line break for its member, so the value after it adds
  // neither.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (open_.empty()) return;
  // The flag is false until the first element: for [1,2] the 1 only sets it, and the 2 finds it
  // set and writes the comma.
  if (open_.back()) {
    out_ += ',';
  } else {
    open_.back() = true;
  }
  if (indent_) newline(open_.size());
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::integer(std::int64_t v) {
  before_value();
  // Room enough for the longest results, 20 characters each for the lowest signed and the highest
  // unsigned 64-bit value.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::unsigned_integer(std::uint64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::number(double v) {
  if (!std::isfinite(v)) {
    fail(Errorf("json: unsupported value: {}", std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf"));
    // null() also uses up a pending key, so the calls that follow still find the state they
    // expect.
    null();
    return;
  }
  before_value();
  const double abs = std::fabs(v);
  // Zero is excluded because it is below 1e-6 and would come out as 0e+00. The limits also keep
  // fixed notation short enough for the buffer: 1e20 takes 21 digits.
  const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[128];
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t n = r.ptr - buf;
  // 1e-07 is written 1e-7.
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // to_chars gives the exponent at least two digits. Only a padded negative one is shortened:
    // 1e-10 has no '0' there, and in 5e-324 the 'e' sits one place further left.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out_.append(buf, n);
}

void Writer::number_text(std::string_view literal) {
  // The literal goes out unchecked and unchanged, so 1.0 stays 1.0; value() passes the text a
  // number value holds.
  before_value();
  out_ += literal;
}

void Writer::string(std::string_view text) {
  before_value();
  append_quoted(out_, text, html_);
}

void Writer::begin_object() {
  // Must run before the push, so that the comma and the flag belong to the enclosing container.
  before_value();
  out_ += '{';
  open_.push_back(false);
}

void Writer::key(std::string_view name) {
  before_value();
  append_quoted(out_, name, html_);
  out_ += indent_ ? ": " : ":";
  after_key_ = true;
}

void Writer::end_object() {
  // Read before the pop discards it. An empty object closes on the same line as {}, otherwise the
  // brace is indented to the parent's depth.
  const bool had_members = !open_.empty() && open_.back();
  if (!open_.empty()) open_.pop_back();
  if (had_members && indent_) newline(open_.size());
  out_ += '}';
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  open_.push_back(false);
}

void Writer::end_array() {
  const bool had_elements = !open_.empty() && open_.back();
  if (!open_.empty()) open_.pop_back();
  if (had_elements && indent_) newline(open_.size());
  out_ += ']';
}

// A string token of a raw value keeps its escapes; only the characters this
// writer always escapes are changed.
void Writer::raw_string(std::string_view token) {
  std::size_t start = 0;
  std::size_t i = 0;
  // Reads `i` at the time of the call, so flush before moving `i` past the character being
  // replaced.
  auto flush = [&] { out_.append(token.data() + start, i - start); };
  while (i < token.size()) {
    const auto c = static_cast<unsigned char>(token[i]);
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c < 0x80) {
      if (html_ && is_html(c)) {
        flush();
        append_ascii_escape(out_, c);
        start = ++i;
        continue;
      }
      ++i;
      continue;
    }
    const Utf8Rune r = DecodeRune(token, i);
    if (r.valid && r.code != 0x2028 && r.code != 0x2029) {
      i += r.size;
      continue;
    }
    flush();
    out_ += !r.valid ? "\\ufffd" : r.code == 0x2028 ? "\\u2028" : "\\u2029";
    i += r.size;
    start = i;
  }
  i = std::min(i, token.size());
  flush();
}

void Writer::raw(std::string_view json) {
  if (json.empty()) {
    null();
    return;
  }
  // Checked in full before any byte is written; the loop below relies on balanced brackets and
  // closed strings.
  if (Error err = CheckValid(json)) {
    fail(Wrapf(err, "json: invalid raw value: {}"));
    null();
    return;
  }
  before_value();
  std::size_t depth = open_.size();
  std::size_t i = 0;
  // Indented at top level, {"a":[1, 2]} breaks to depth 1 after {, to 2 after [ and after the
  // comma, to 1 before ] and to 0 before }. The space in the input is dropped.
  while (i < json.size()) {
    const char c = json[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        ++i;
        break;
      case '"': {
        // Taken as a whole, so brackets, commas and spaces inside a string are not mistaken for
        // layout.
        const std::size_t end = string_token_end(json, i);
        raw_string(json.substr(i, end - i));
        i = end;
        break;
      }
      case '{':
      case '[': {
        out_ += c;
        ++i;
        if (!indent_) break;
        // Looks past white space for the matching closer, so [ ] becomes []. Both brackets are
        // consumed here, which keeps `depth` balanced for the closers handled below.
        std::size_t j = i;
        while (j < json.size() && is_space(json[j])) ++j;
        if (j < json.size() && json[j] == (c == '{' ? '}' : ']')) {
          out_ += json[j];
          i = j + 1;
        } else {
          newline(++depth);
        }
        break;
      }
      case '}':
      case ']':
        if (indent_) newline(--depth);
        out_ += c;
        ++i;
        break;
      case ',':
        out_ += ',';
        if (indent_) newline(depth);
        ++i;
        break;
      case ':':
        out_ += indent_ ? ": " : ":";
        ++i;
        break;
      default: {
        const std::size_t start = i;
        // Numbers, true, false and null run up to the next white space or punctuation and are
        // copied as spelled.
        while (i < json.size() && !is_space(json[i]) && json[i] != ',' && json[i] != ']' &&
               json[i] != '}' && json[i] != ':') {
          ++i;
        }
        out_.append(json.data() + start, i - start);
      }
    }
  }
}

void Writer::value(const Value& root) {
  struct Frame {
    const Value* container;
    std::size_t next = 0;
    std::vector<std::size_t> order;  // member order when sorting
  };
  std::vector<Frame> stack;
  // Writes a scalar at once; for a container it writes the opening bracket and pushes a frame,
  // which the loop below works off.
  auto start = [&](const Value& v) {
    switch (v.kind()) {
      case Kind::kNull:
        null();
        break;
      case Kind::kBool:
        boolean(v.boolean());
        break;
      case Kind::kNumber:
        number_text(v.number());
        break;
      case Kind::kString:
        string(v.string());
        break;
      case Kind::kArray:
        begin_array();
        stack.push_back({&v, 0, {}});
        break;
      case Kind::kObject: {
        begin_object();
        Frame frame{&v, 0, {}};
        if (sort_keys_) {
          const auto& members = v.object();
          frame.order.resize(members.size());
          // Sorts indexes, since the members are const: names b, a give the order 1, 0. The stable
          // sort keeps repeated names in their given sequence.
          std::iota(frame.order.begin(), frame.order.end(), std::size_t{0});
          std::stable_sort(
              frame.order.begin(), frame.order.end(),
              [&](std::size_t a, std::size_t b) { return members[a].name < members[b].name; });
        }
        stack.push_back(std::move(frame));
        break;
      }
    }
  };
  start(root);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const Value& c = *frame.container;
    if (c.kind() == Kind::kArray) {
      if (frame.next == c.array().size()) {
        end_array();
        stack.pop_back();
        continue;
      }
      start(c.array()[frame.next++]);  // may move `frame`
      continue;
    }
    if (frame.next == c.object().size()) {
      end_object();
      stack.pop_back();
      continue;
    }
    const std::size_t k = sort_keys_ ? frame.order[frame.next] : frame.next;
    // Advance before start(), which may push a frame and invalidate `frame`; `c` refers to the
    // value itself and stays good.
    ++frame.next;
    const Value::Entry& entry = c.object()[k];
    key(entry.name);
    start(entry.value);
  }
}

void Writer::fail(Error err) {
  if (!err_) err_ = std::move(err);
}

Result<std::string> Writer::finish() && {
  // Any failure discards the text. On success the text is moved out, so the writer is spent
  // afterwards.
  if (err_) return Fail(err_);
  return std::move(out_);
}

}  // namespace torvex::base::json
