/*
 * Checks JSON text with a byte-by-byte state machine and then decodes it through a cursor that
 * leans on that check. ScanValue finds the end of one value or the syntax error in it; CheckValid
 * and InspectTail build on it. The Reader walks the text with pos_: peek tells the kind, and the
 * take_, begin_ and next_ methods consume. The read_ methods add type and range checks and name
 * the member through path_ in their errors. The text has to pass the scan first, since the
 * consuming methods report no syntax errors and on broken input merely stop by the end.
 */
#include "base/json_reader.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <unordered_map>

#include "base/quote.hpp"
#include "base/utf8.hpp"

namespace torvex::base::json {
namespace {

// JSON allows just these four; std::isspace would also take vertical tab and form feed.
bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The offending byte as a single-quoted literal: 'x', '\'', '"', '\n',
// '\x01'. A byte of 0x80 and above stands for the character of that number.
std::string quote_char(unsigned char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string utf8;
  AppendRune(utf8, c);
  std::string quoted = quote(utf8);
  quoted.front() = '\'';
  quoted.back() = '\'';
  return quoted;
}

Error syntax_error(unsigned char c, std::string_view context) {
  return Errorf("invalid character {} {}", quote_char(c), context);
}

Error end_of_input_error() { return Error::New("unexpected end of JSON input"); }

// Where the scanner is inside a value.
enum class Scan : std::uint8_t {
  kBeginValueOrEmpty,   // after '['
  kBeginValue,          //
  kBeginStringOrEmpty,  // after '{'
  kBeginString,         // after ',' in an object
  kEndValue,            // a value inside a container is complete
  // Names and string values share the three string states; the container on top of the stack
  // decides afterwards what the finished string was.
  kInString,
  kInStringEsc,
  kInStringHex,
  kNeg,      // after '-'
  kInt,      // after a digit 1-9 and more digits
  // Reached after a leading 0 as well as after the last digit of a longer integer, so a further
  // digit does not belong to the number.
  kZero,     // after the integer part
  kDot,      // after '.'
  kFrac,     // after a fraction digit
  kExp,      // after 'e'
  kExpSign,  // after the exponent's sign
  kExpDigit,
  kLiteral,  // inside true, false or null
};

// What the innermost container expects next.
enum Container : std::uint8_t { kObjectKey, kObjectValue, kArrayValue };

// Expects a byte that is_hex has accepted; the last line takes anything else for an upper-case
// letter.
int hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Decimal order of magnitude of a number literal that does not fit a double:
// positive means too large, otherwise too small.
bool literal_overflows(std::string_view lit) {
  std::size_t i = 0;
  if (i < lit.size() && lit[i] == '-') ++i;
  std::int64_t order = 0;
  bool seen_nonzero = false;
  std::int64_t int_digits = 0;
  std::int64_t leading_frac_zeros = 0;
  for (; i < lit.size() && is_digit(lit[i]); ++i) {
    if (lit[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++int_digits;
  }
  if (i < lit.size() && lit[i] == '.') {
    for (++i; i < lit.size() && is_digit(lit[i]); ++i) {
      if (!seen_nonzero && lit[i] == '0') ++leading_frac_zeros;
      if (lit[i] != '0') seen_nonzero = true;
    }
  }
  // The power of ten of the first significant digit: 123.4 gives 2, and 0.00012 with its three
  // leading zeros gives -4.
  order = int_digits > 0 ? int_digits - 1 : -(leading_frac_zeros + 1);
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) negative = lit[i++] == '-';
    std::int64_t exp = 0;
    for (; i < lit.size() && is_digit(lit[i]); ++i) {
      // Capping at a billion keeps a very long exponent from overflowing the integer while leaving
      // it far outside a double's range.
      exp = std::min<std::int64_t>(exp * 10 + (lit[i] - '0'), 1'000'000'000);
    }
    order += negative ? -exp : exp;
  }
  return order > 0;
}

}  // namespace

// Walks the text with an explicit stack, so nesting costs heap memory and not call depth. Each
// pass looks at one byte and either consumes it or only changes the state, leaving the byte for
// the next pass. The result is the offset just past the value; what follows is not examined, so
// "01" ends after the 0 and the 1 is left for the caller to refuse.
Result<std::size_t> ScanValue(std::string_view text, std::size_t offset) {
  std::vector<Container> stack;
  Scan state = Scan::kBeginValue;
  const char* literal = nullptr;
  std::size_t literal_pos = 0;
  int hex_left = 0;
  const std::size_t n = text.size();
  std::size_t i = offset;

  // The entry is pushed before the test, so exactly kMaxDepth open containers are still accepted.
  auto push = [&](Container c) {
    stack.push_back(c);
    return stack.size() <= kMaxDepth;
  };
  auto depth_error = [] { return Error::New("exceeded max depth"); };

  while (i < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (state) {
      case Scan::kBeginValueOrEmpty:
        if (is_space(c)) {
          ++i;
          break;
        }
        if (c == ']') {
          stack.pop_back();
          ++i;
          if (stack.empty()) return i;
          state = Scan::kEndValue;
          break;
        }
        // Something other than a closing bracket is handled again as an ordinary value. After a
        // comma the scanner goes to kBeginValue directly, which is why "[1,]" is an error.
        state = Scan::kBeginValue;
        break;

      case Scan::kBeginValue:
        if (is_space(c)) {
          ++i;
          break;
        }
        ++i;
        switch (c) {
          case '{':
            if (!push(kObjectKey)) return Fail(depth_error());
            state = Scan::kBeginStringOrEmpty;
            break;
          case '[':
            if (!push(kArrayValue)) return Fail(depth_error());
            state = Scan::kBeginValueOrEmpty;
            break;
          case '"':
            state = Scan::kInString;
            break;
          case '-':
            state = Scan::kNeg;
            break;
          case '0':
            state = Scan::kZero;
            break;
          case 't':
            literal = "true", literal_pos = 1, state = Scan::kLiteral;
            break;
          case 'f':
            literal = "false", literal_pos = 1, state = Scan::kLiteral;
            break;
          case 'n':
            literal = "null", literal_pos = 1, state = Scan::kLiteral;
            break;
          default:
            if (c >= '1' && c <= '9') {
              state = Scan::kInt;
              break;
            }
            return Fail(syntax_error(c, "looking for beginning of value"));
        }
        break;

      case Scan::kBeginStringOrEmpty:
        if (is_space(c)) {
          ++i;
          break;
        }
        if (c == '}') {
          stack.pop_back();
          ++i;
          if (stack.empty()) return i;
          state = Scan::kEndValue;
          break;
        }
        state = Scan::kBeginString;
        break;

      case Scan::kBeginString:
        if (is_space(c)) {
          ++i;
          break;
        }
        if (c != '"') return Fail(syntax_error(c, "looking for beginning of object key string"));
        ++i;
        state = Scan::kInString;
        break;

      case Scan::kEndValue:
        if (is_space(c)) {
          ++i;
          break;
        }
        switch (stack.back()) {
          // A string that ends while a name is expected was the name, so a colon has to follow.
          case kObjectKey:
            if (c != ':') return Fail(syntax_error(c, "after object key"));
            stack.back() = kObjectValue;
            state = Scan::kBeginValue;
            ++i;
            break;
          case kObjectValue:
            if (c == ',') {
              // The next state is kBeginString, not kBeginStringOrEmpty, so a closing brace after
              // a comma is refused.
              stack.back() = kObjectKey;
              state = Scan::kBeginString;
              ++i;
            } else if (c == '}') {
              // The state stays kEndValue, because the closed container is itself a finished value
              // of its parent.
              stack.pop_back();
              ++i;
              if (stack.empty()) return i;
            } else {
              return Fail(syntax_error(c, "after object key:value pair"));
            }
            break;
          case kArrayValue:
            if (c == ',') {
              state = Scan::kBeginValue;
              ++i;
            } else if (c == ']') {
              stack.pop_back();
              ++i;
              if (stack.empty()) return i;
            } else {
              return Fail(syntax_error(c, "after array element"));
            }
            break;
        }
        break;

      case Scan::kInString: {
        while (i < n) {
          c = static_cast<unsigned char>(text[i]);
          // Raw control bytes are not allowed in strings; bytes from 0x80 pass, since UTF-8 is
          // judged later, in take_string.
          if (c == '"' || c == '\\' || c < 0x20) break;
          ++i;
        }
        if (i == n) break;
        ++i;
        if (c == '\\') {
          state = Scan::kInStringEsc;
        } else if (c == '"') {
          if (stack.empty()) return i;
          state = Scan::kEndValue;
        } else {
          return Fail(syntax_error(c, "in string literal"));
        }
        break;
      }

      case Scan::kInStringEsc:
        switch (c) {
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
          case '\\':
          case '/':
          case '"':
            state = Scan::kInString;
            break;
          case 'u':
            hex_left = 4;
            state = Scan::kInStringHex;
            break;
          default:
            return Fail(syntax_error(c, "in string escape code"));
        }
        ++i;
        break;

      case Scan::kInStringHex:
        if (!is_hex(c)) return Fail(syntax_error(c, "in \\u hexadecimal character escape"));
        ++i;
        if (--hex_left == 0) state = Scan::kInString;
        break;

      case Scan::kNeg:
        if (c == '0') {
          state = Scan::kZero;
        } else if (c >= '1' && c <= '9') {
          state = Scan::kInt;
        } else {
          return Fail(syntax_error(c, "in numeric literal"));
        }
        ++i;
        break;

      case Scan::kInt:
        if (is_digit(c)) {
          ++i;
          break;
        }
        // The byte is not consumed; kZero decides whether a fraction, an exponent or the end comes
        // next.
        state = Scan::kZero;
        break;

      case Scan::kZero:
        if (c == '.') {
          state = Scan::kDot;
          ++i;
        } else if (c == 'e' || c == 'E') {
          state = Scan::kExp;
          ++i;
        } else {
          // The terminating byte is not part of the number. At top level it is left unread; inside
          // a container kEndValue judges it, so "[01]" fails after the array element 0.
          if (stack.empty()) return i;
          state = Scan::kEndValue;
        }
        break;

      case Scan::kDot:
        if (!is_digit(c)) return Fail(syntax_error(c, "after decimal point in numeric literal"));
        state = Scan::kFrac;
        ++i;
        break;

      case Scan::kFrac:
        if (is_digit(c)) {
          ++i;
        } else if (c == 'e' || c == 'E') {
          state = Scan::kExp;
          ++i;
        } else {
          if (stack.empty()) return i;
          state = Scan::kEndValue;
        }
        break;

      case Scan::kExp:
        // The sign is optional, so a digit is left in place and checked by kExpSign.
        if (c == '+' || c == '-') ++i;
        state = Scan::kExpSign;
        break;

      case Scan::kExpSign:
        if (!is_digit(c)) return Fail(syntax_error(c, "in exponent of numeric literal"));
        state = Scan::kExpDigit;
        ++i;
        break;

      case Scan::kExpDigit:
        if (is_digit(c)) {
          ++i;
          break;
        }
        if (stack.empty()) return i;
        state = Scan::kEndValue;
        break;

      case Scan::kLiteral:
        // For "nulx" this reports 'x' and that 'l' was expected.
        if (c != static_cast<unsigned char>(literal[literal_pos])) {
          return Fail(syntax_error(c, fmt::format("in literal {} (expecting {})", literal,
                                                  quote_char(literal[literal_pos]))));
        }
        ++i;
        if (literal[++literal_pos] == '\0') {
          if (stack.empty()) return i;
          state = Scan::kEndValue;
        }
        break;
    }
  }

  // A number is the one value whose end shows only at the end of the input.
  const bool number_done = state == Scan::kInt || state == Scan::kZero || state == Scan::kFrac ||
                           state == Scan::kExpDigit;
  // Only a top-level number may end with the text: "12" returns 2, while "[12" and "1." fall
  // through to the error.
  if (number_done && stack.empty()) return n;
  return Fail(end_of_input_error());
}

Error CheckValid(std::string_view text) {
  Result<std::size_t> end = ScanValue(text, 0);
  if (!end) return end.error();
  // A first value can be complete and still be followed by something else: "1 2" fails here at the
  // 2.
  for (std::size_t i = *end; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!is_space(c)) return syntax_error(c, "after top-level value");
  }
  return {};
}

Tail InspectTail(std::string_view text, std::size_t offset) {
  std::size_t i = offset;
  while (i < text.size() && is_space(static_cast<unsigned char>(text[i]))) ++i;
  if (i >= text.size()) return {TailKind::kEnd, {}};
  // Starts at the first byte that is not white space and checks only the next value, so a valid
  // value may itself have more text behind it.
  Result<std::size_t> end = ScanValue(text, i);
  if (!end) return {TailKind::kInvalid, end.error()};
  return {TailKind::kValue, {}};
}

// Maps ASCII by hand and other characters through ICU's simple folding, which turns one code point
// into one: the Kelvin sign U+212A becomes "k". Two spellings match when their folded forms are
// equal.
std::string FoldCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      ++i;
      continue;
    }
    Utf8Rune r = DecodeRune(text, i);
    AppendRune(
        out, static_cast<char32_t>(u_foldCase(static_cast<UChar32>(r.code), U_FOLD_CASE_DEFAULT)));
    i += r.size;
  }
  return out;
}

// The Reader trusts the syntax check but never reads past the end of its
// text, whatever a codec asks of it.

void Reader::skip_space() {
  while (pos_ < text_.size() && is_space(static_cast<unsigned char>(text_[pos_]))) ++pos_;
}

Kind Reader::peek() {
  skip_space();
  // An exhausted text counts as null, so take_value on it yields a null and returns rather than
  // failing.
  if (at_end()) return Kind::kNull;
  switch (text_[pos_]) {
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case '"':
      return Kind::kString;
    case 't':
    case 'f':
      return Kind::kBool;
    case 'n':
      return Kind::kNull;
    // Whatever opens no other kind must be a number, which holds only for text that passed the
    // check.
    default:
      return Kind::kNumber;
  }
}

void Reader::take_null() {
  skip_space();
  // Moves four bytes without looking at them, so peek has to have reported null.
  pos_ = std::min(pos_ + 4, text_.size());
}

bool Reader::take_bool() {
  skip_space();
  const bool value = !at_end() && text_[pos_] == 't';
  // Anything but a `t` is taken as false and skips five bytes, so call this only after peek
  // reports a bool.
  pos_ = std::min(pos_ + (value ? 4 : 5), text_.size());
  return value;
}

// Collects the characters a number can contain without checking their order, which ScanValue has
// done. The result is a view into the reader's text, so it lives no longer than that text.
std::string_view Reader::take_number() {
  skip_space();
  const std::size_t start = pos_;
  while (pos_ < text_.size()) {
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (!is_digit(c) && c != '-' && c != '+' && c != '.' && c != 'e' && c != 'E') break;
    ++pos_;
  }
  return text_.substr(start, pos_ - start);
}

// Decodes into `out`, replacing its content and leaving the cursor after the closing quote. Each
// malformed UTF-8 piece becomes U+FFFD. A cut or broken escape moves the cursor to the end of the
// text, keeping what was decoded so far.
void Reader::take_string(std::string& out) {
  out.clear();
  skip_space();
  if (at_end() || text_[pos_] != '"') return;
  ++pos_;
  // Most strings are plain ASCII without escapes: take those whole.
  std::size_t run = pos_;
  while (run < text_.size()) {
    const auto c = static_cast<unsigned char>(text_[run]);
    if (c == '"' || c == '\\' || c >= 0x80) break;
    ++run;
  }
  out.assign(text_.data() + pos_, run - pos_);
  // The loop starts from the byte that stopped the run; for a plain string that is the closing
  // quote.
  pos_ = run;
  while (pos_ < text_.size()) {
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return;
    }
    if (c < 0x80 && c != '\\') {
      out += static_cast<char>(c);
      ++pos_;
      continue;
    }
    if (c >= 0x80) {
      Utf8Rune r = DecodeRune(text_, pos_);
      if (r.valid) {
        out.append(text_.data() + pos_, r.size);
      } else {
        AppendRune(out, kReplacementChar);
      }
      pos_ += r.size;
      continue;
    }
    // An escape.
    if (pos_ + 1 >= text_.size()) {
      pos_ = text_.size();
      return;
    }
    const char e = text_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'u':
        break;
      default:
        out += e;
        continue;  // '"', '\\' and '/'
    }
    auto hex4 = [&](std::size_t at) -> int {
      // Minus one stands for a short or non-hex escape, a value no four digits can give.
      if (at + 4 > text_.size()) return -1;
      int v = 0;
      for (std::size_t k = at; k < at + 4; ++k) {
        const auto h = static_cast<unsigned char>(text_[k]);
        if (!is_hex(h)) return -1;
        v = v * 16 + hex_value(h);
      }
      return v;
    };
    int code = hex4(pos_);
    if (code < 0) {
      pos_ = text_.size();
      return;
    }
    pos_ += 4;
    if (code >= 0xD800 && code <= 0xDFFF) {
      // A high surrogate pairs with a low one escaped right after it;
      // anything else is one U+FFFD and the next escape stands alone.
      int low = -1;
      if (code <= 0xDBFF && pos_ + 1 < text_.size() && text_[pos_] == '\\' &&
          text_[pos_ + 1] == 'u') {
        low = hex4(pos_ + 2);
      }
      if (low >= 0xDC00 && low <= 0xDFFF) {
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        pos_ += 6;
      } else {
        code = kReplacementChar;
      }
    }
    AppendRune(out, static_cast<char32_t>(code));
  }
}

// Steps over one value of whatever kind and returns its raw text, as a view. Strings and
// containers share one loop that counts brackets outside strings; braces and square brackets count
// alike, because matching them was the scanner's job.
std::string_view Reader::skip() {
  skip_space();
  const std::size_t start = pos_;
  if (at_end()) return {};
  const char first = text_[pos_];
  if (first != '{' && first != '[' && first != '"') {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (is_space(static_cast<unsigned char>(c)) || c == ',' || c == ']' || c == '}' || c == ':') {
        break;
      }
      ++pos_;
    }
    return text_.substr(start, pos_ - start);
  }
  std::size_t depth = 0;
  bool in_string = false;
  while (pos_ < text_.size()) {
    const char c = text_[pos_++];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped byte so that an escaped quote does not end the string. This can step
        // past the end of cut text, which the min after the loop corrects.
        ++pos_;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) break;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) break;
    }
  }
  pos_ = std::min(pos_, text_.size());
  return text_.substr(start, pos_ - start);
}

void Reader::begin_object() {
  skip_space();
  if (!at_end() && text_[pos_] == '{') ++pos_;
}

void Reader::begin_array() {
  skip_space();
  if (!at_end() && text_[pos_] == '[') ++pos_;
}

// Consumes a separating comma, the name and the colon, leaving the cursor at the value. The caller
// has to consume that value before the next call, or its text would be taken for a member. False
// means that the object is closed or the text cannot be followed further.
bool Reader::next_member(std::string& name) {
  skip_space();
  if (!at_end() && text_[pos_] == ',') {
    ++pos_;
    skip_space();
  }
  if (at_end() || text_[pos_] != '"') {
    // The closing brace, or a codec that lost its place: stop either way.
    if (!at_end() && text_[pos_] == '}') {
      ++pos_;
    } else {
      // Jumping to the end makes later next_member and next_element calls return false, so the
      // loops of a codec end.
      pos_ = text_.size();
    }
    return false;
  }
  take_string(name);
  skip_space();
  if (!at_end() && text_[pos_] == ':') ++pos_;
  return true;
}

// True means that an element is waiting and has to be consumed; calling again without doing so
// returns true forever at the same place.
bool Reader::next_element() {
  skip_space();
  if (at_end()) return false;
  if (text_[pos_] == ']') {
    ++pos_;
    return false;
  }
  if (text_[pos_] == ',') ++pos_;
  skip_space();
  return !at_end();
}

// Builds the tree without recursion: the stack holds the open containers and `target` the slot to
// fill next. Pointers into the arrays and members stay good because a container grows only while
// it is innermost, when no frame points at its children.
void Reader::take_value(Value& out) {
  struct Frame {
    Value* container;
    // Member positions by name, made once an object grows past a few
    // members so that repeated names stay cheap to find.
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
  };
  constexpr std::size_t kIndexFrom = 16;
  std::vector<Frame> stack;
  std::string name;
  Value* target = &out;
  for (;;) {
    *target = Value();
    switch (peek()) {
      case Kind::kNull:
        take_null();
        break;
      case Kind::kBool:
        target->kind_ = Kind::kBool;
        target->bool_ = take_bool();
        break;
      case Kind::kNumber:
        target->kind_ = Kind::kNumber;
        // The literal is kept as written, so 1.0 and 1e3 survive unchanged.
        target->text_ = take_number();
        break;
      case Kind::kString:
        target->kind_ = Kind::kString;
        take_string(target->text_);
        break;
      case Kind::kArray:
        target->kind_ = Kind::kArray;
        begin_array();
        stack.push_back({target, nullptr});
        break;
      case Kind::kObject:
        target->kind_ = Kind::kObject;
        begin_object();
        stack.push_back({target, nullptr});
        break;
    }
    // The next place to fill: a new element or member of the innermost
    // open container, or nothing when the outermost one has closed.
    target = nullptr;
    while (target == nullptr && !stack.empty()) {
      Frame& frame = stack.back();
      Value& c = *frame.container;
      if (c.kind_ == Kind::kArray) {
        if (!next_element()) {
          stack.pop_back();
          continue;
        }
        c.array_.emplace_back();
        target = &c.array_.back();
        continue;
      }
      if (!next_member(name)) {
        stack.pop_back();
        continue;
      }
      // A repeated name keeps its first place and takes the new value.
      std::vector<Value::Entry>& members = c.object_;
      std::size_t at = members.size();
      if (frame.index) {
        auto it = frame.index->find(name);
        if (it != frame.index->end()) at = it->second;
      } else {
        for (std::size_t k = 0; k < members.size(); ++k) {
          if (members[k].name == name) {
            at = k;
            break;
          }
        }
      }
      if (at == members.size()) {
        members.push_back({name, Value()});
        if (frame.index) {
          frame.index->emplace(name, at);
        } else if (members.size() > kIndexFrom) {
          // Names are searched in order up to 16 members; the 17th builds the index from all of
          // them, and from then on it is kept in step.
          frame.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
          for (std::size_t k = 0; k < members.size(); ++k) frame.index->emplace(members[k].name, k);
        }
      }
      // For a repeated name this slot holds the earlier value, which the reset at the top of the
      // loop clears.
      target = &members[at].value;
    }
    if (target == nullptr) return;
  }
}

Error Reader::read_string(std::string& out, std::string_view type_name) {
  // On a wrong kind the value is not consumed and `out` keeps its content.
  if (peek() != Kind::kString) return type_error(type_name);
  take_string(out);
  return {};
}

Error Reader::read_bool(bool& out) {
  if (peek() != Kind::kBool) return type_error("bool");
  out = take_bool();
  return {};
}

Error Reader::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                          std::string_view type_name) {
  if (peek() != Kind::kNumber) return type_error(type_name);
  const std::string_view lit = take_number();
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  // The end test refuses whole numbers in another spelling, such as 1.0 and 1e3, and the bounds
  // refuse what fits 64 bits but not the target: 300 fails for a maximum of 127.
  if (ec != std::errc() || end != lit.data() + lit.size() || v < min || v > max) {
    return number_error(lit, type_name);
  }
  out = v;
  return {};
}

Error Reader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view type_name) {
  if (peek() != Kind::kNumber) return type_error(type_name);
  const std::string_view lit = take_number();
  std::uint64_t v = 0;
  // from_chars takes no sign for unsigned types, so "-1" and "-0" fail here.
  const auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  if (ec != std::errc() || end != lit.data() + lit.size() || v > max) {
    return number_error(lit, type_name);
  }
  out = v;
  return {};
}

Error Reader::read_double(double& out) {
  if (peek() != Kind::kNumber) return type_error("float64");
  const std::string_view lit = take_number();
  double v = 0;
  const auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  // from_chars reports too large and too small alike; literal_overflows tells them apart. 1e400 is
  // an error, 1e-400 becomes zero and -1e-400 becomes negative zero.
  if (ec == std::errc::result_out_of_range && !literal_overflows(lit)) {
    // Too small for a double: it reads as zero.
    v = lit.front() == '-' ? -0.0 : 0.0;
  } else if (ec != std::errc() || end != lit.data() + lit.size()) {
    return number_error(lit, "float64");
  }
  out = v;
  return {};
}

// Segments are joined with dots: `a` and `b` give "a.b".
std::string Reader::path() const {
  std::string out;
  for (std::string_view segment : path_) {
    if (!out.empty()) out += '.';
    out += segment;
  }
  return out;
}

Error Reader::type_error(std::string_view type_name) {
  // Looks only at the first byte, so it has to run before the value is consumed; otherwise it
  // names the kind of what comes next.
  const Kind kind = peek();
  if (path_.empty()) {
    return Errorf("json: cannot unmarshal {} into value of type {}", KindName(kind), type_name);
  }
  return Errorf("json: cannot unmarshal {} into field {} of type {}", KindName(kind), path(),
                type_name);
}

// Takes the literal as an argument because the number is already consumed by now, so peek could
// not name it.
Error Reader::number_error(std::string_view literal, std::string_view type_name) {
  if (path_.empty()) {
    return Errorf("json: cannot unmarshal number {} into value of type {}", literal, type_name);
  }
  return Errorf("json: cannot unmarshal number {} into field {} of type {}", literal, path(),
                type_name);
}

Error Reader::value_error(const Error& cause) const {
  if (path_.empty()) return Wrapf(cause, "json: {}");
  return Wrapf(cause, "json: field {}: {}", path());
}

Error Reader::unknown_field(std::string_view name) {
  return Errorf("json: unknown field {}", quote(name));
}

}  // namespace torvex::base::json
