/*
 * Parses one mailbox by recursive descent over a string view, with a single cursor that the
 * grammar methods move forward. mailbox() tries a bare address first and, if that does not use up
 * the whole text, rewinds and reads an optional display name with an address in angle brackets.
 * The lower methods return an Error that tests true on failure, and may leave the cursor in
 * mid-text when they fail. White space and comments are skipped between the parts and do not reach
 * the result.
 */
#include "base/mailbox.hpp"

#include <cstring>

namespace torvex::base {

namespace {

// strchr also matches the terminating NUL, so '\0' is ruled out first. peek() returns '\0' at the
// end of the text, and this is what stops the loops over atoms there.
bool Atext(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != '\0' && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr);
}

bool Wsp(char c) { return c == ' ' || c == '\t'; }

// Bytes above 126 fail whether char is signed or not: they are either negative or too large.
bool Vchar(char c) { return c >= 33 && c <= 126; }

// The cursor never passes the end of the text, which fws() relies on: substr throws for a start
// beyond it. Methods that begin by stepping over an opening character expect the caller to have
// seen it with peek().
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<Mailbox> mailbox() {
    Mailbox out;
    if (Error err = cfws()) return Fail(err);
    if (peek() == '<') {
      if (Error err = angle_addr(out.address)) return Fail(err);
    } else {
      // Either an addr-spec or a display name before an angle-addr; both
      // begin with words, so try the address first and fall back.
      const std::size_t start = pos_;
      std::string address;
      if (!addr_spec(address) && !cfws() && at_end()) {
        out.address = std::move(address);
        return out;
      }
      pos_ = start;
      if (Error err = phrase(out.name)) return Fail(err);
      if (peek() != '<') return Fail(Error::New("mailbox: expected an address"));
      if (Error err = angle_addr(out.address)) return Fail(err);
    }
    if (Error err = cfws()) return Fail(err);
    if (!at_end()) return Fail(Error::New("mailbox: unexpected text after the address"));
    return out;
  }

 private:
  [[nodiscard]] bool at_end() const { return pos_ >= text_.size(); }
  // A NUL byte in the text looks the same as the end, so where the difference matters at_end() is
  // asked as well.
  [[nodiscard]] char peek() const { return at_end() ? '\0' : text_[pos_]; }

  // Folding white space: blanks, possibly one CRLF followed by a blank.
  bool fws() {
    bool any = false;
    for (;;) {
      if (Wsp(peek())) {
        ++pos_;
        any = true;
      } else if (text_.substr(pos_, 2) == "\r\n" && pos_ + 2 < text_.size() &&
                 Wsp(text_[pos_ + 2])) {
        pos_ += 3;
        any = true;
      } else {
        return any;
      }
    }
  }

  Error comment(int depth) {
    // Bounds the recursion that input can cause: the outermost comment has depth 0, so 33 levels
    // pass and the 34th fails.
    if (depth > 32) return Error::New("mailbox: comments nested too deeply");
    ++pos_;  // '('
    for (;;) {
      fws();
      if (at_end()) return Error::New("mailbox: unterminated comment");
      const char c = peek();
      if (c == ')') {
        ++pos_;
        return {};
      }
      if (c == '(') {
        if (Error err = comment(depth + 1)) return err;
      } else if (c == '\\') {
        // Checked and skipped without being stored, so "\)" does not close the comment.
        if (Error err = quoted_pair(nullptr)) return err;
      } else if (Vchar(c)) {
        ++pos_;
      } else {
        return Error::New("mailbox: invalid character in comment");
      }
    }
  }

  Error cfws() {
    for (;;) {
      fws();
      if (peek() != '(') return {};
      if (Error err = comment(0)) return err;
    }
  }

  Error quoted_pair(std::string* out) {
    ++pos_;  // '\'
    const char c = peek();
    if (!Vchar(c) && !Wsp(c)) return Error::New("mailbox: invalid quoted pair");
    if (out) out->push_back(c);
    ++pos_;
    return {};
  }

  Error quoted_string(std::string& out) {
    ++pos_;  // '"'
    for (;;) {
      // A run of folding white space becomes one blank, while a blank written as a quoted pair is
      // kept as it is.
      if (fws()) out.push_back(' ');
      if (at_end()) return Error::New("mailbox: unterminated quoted string");
      const char c = peek();
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c == '\\') {
        if (Error err = quoted_pair(&out)) return err;
      } else if (Vchar(c)) {
        out.push_back(c);
        ++pos_;
      } else {
        return Error::New("mailbox: invalid character in quoted string");
      }
    }
  }

  bool dot_atom_text(std::string& out) {
    const std::size_t start = pos_;
    for (;;) {
      const std::size_t atom = pos_;
      while (Atext(peek())) ++pos_;
      if (pos_ == atom) {
        // Rewinds on failure: "ops." has no atom after its dot, so nothing is consumed.
        pos_ = start;
        return false;
      }
      if (peek() != '.') break;
      ++pos_;
    }
    out.assign(text_.substr(start, pos_ - start));
    return true;
  }

  Error domain_literal(std::string& out) {
    const std::size_t start = pos_;
    ++pos_;  // '['
    for (;;) {
      fws();
      const char c = peek();
      if (at_end()) return Error::New("mailbox: unterminated domain literal");
      if (c == ']') {
        ++pos_;
        out.assign(text_.substr(start, pos_ - start));
        return {};
      }
      if (c == '[' || c == '\\' || !Vchar(c)) {
        return Error::New("mailbox: invalid character in domain literal");
      }
      ++pos_;
    }
  }

  Error addr_spec(std::string& out) {
    std::string local;
    if (Error err = cfws()) return err;
    if (peek() == '"') {
      if (Error err = quoted_string(local)) return err;
    } else if (!dot_atom_text(local)) {
      return Error::New("mailbox: invalid local part");
    }
    if (Error err = cfws()) return err;
    if (peek() != '@') return Error::New("mailbox: missing @");
    ++pos_;
    if (Error err = cfws()) return err;
    std::string domain;
    if (peek() == '[') {
      if (Error err = domain_literal(domain)) return err;
    } else if (!dot_atom_text(domain)) {
      return Error::New("mailbox: invalid domain");
    }
    // `out` is set only once both halves have parsed.
    out = local + "@" + domain;
    return {};
  }

  Error angle_addr(std::string& out) {
    ++pos_;  // '<'
    if (Error err = addr_spec(out)) return err;
    if (Error err = cfws()) return err;
    if (peek() != '>') return Error::New("mailbox: missing >");
    ++pos_;
    return {};
  }

  // One or more words (atoms or quoted strings), joined by single blanks.
  Error phrase(std::string& out) {
    bool any = false;
    for (;;) {
      if (Error err = cfws()) return err;
      std::string word;
      if (peek() == '"') {
        if (Error err = quoted_string(word)) return err;
      } else {
        const std::size_t start = pos_;
        while (Atext(peek())) ++pos_;
        // Stops at the first character that cannot begin a word and leaves it to the caller to
        // judge. A dot is such a character, so an unquoted "J. Doe" ends after "J".
        if (pos_ == start) break;
        word.assign(text_.substr(start, pos_ - start));
      }
      if (any) out.push_back(' ');
      out += word;
      any = true;
    }
    if (!any) return Error::New("mailbox: missing display name");
    return {};
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

// The parser only views `text`, but the Mailbox owns its strings and may outlive it.
Result<Mailbox> ParseMailbox(std::string_view text) { return Parser(text).mailbox(); }

}  // namespace torvex::base
