/*
 * Splits a media type and its parameters by eating a string view from the front. ParseMediaType
 * takes tokens with TakeToken, trims blanks around the separators and collects parameters in a map
 * until nothing is left. Type and parameter names are lowered, values keep their case.
 */
#include "base/media_type.hpp"

#include "base/quote.hpp"
#include "base/strings.hpp"

namespace torvex::base {

const Error ErrMediaType = Error::New("invalid media type");

namespace {

bool TokenChar(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b > 0x20 && b < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Only spaces and tabs go; a CR or LF stays and is refused as stray text.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The token at the front of `s`, removed from it.
std::string_view TakeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && TokenChar(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// Quotes the whole input, not the rest at which parsing stopped.
Error Bad(std::string_view text) { return Wrapf(ErrMediaType, "{1}: {0}", quote(text)); }

}  // namespace

Result<MediaType> ParseMediaType(std::string_view text) {
  std::string_view s = TrimBlanks(text);
  MediaType out;
  std::string_view major = TakeToken(s);
  if (major.empty()) return Fail(Bad(text));
  out.type = ToLowerASCII(major);
  if (!s.empty() && s.front() == '/') {
    s.remove_prefix(1);
    std::string_view minor = TakeToken(s);
    if (minor.empty()) return Fail(Bad(text));
    out.type += "/" + ToLowerASCII(minor);
  }
  for (;;) {
    s = TrimBlanks(s);
    if (s.empty()) break;
    // Also catches what a value leaves behind: in "a/b; c=d e" the token is "d", and "e" stands
    // where ";" is due.
    if (s.front() != ';') return Fail(Bad(text));
    s.remove_prefix(1);
    s = TrimBlanks(s);
    if (s.empty()) break;  // a trailing ";"
    std::string_view name = TakeToken(s);
    // No blank may stand before "=": "c =1" is refused.
    if (name.empty() || s.empty() || s.front() != '=') return Fail(Bad(text));
    s.remove_prefix(1);
    std::string value;
    if (!s.empty() && s.front() == '"') {
      std::size_t i = 1;
      bool closed = false;
      for (; i < s.size(); ++i) {
        if (s[i] == '"') {
          closed = true;
          break;
        }
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value. One at the very end is stored, but the string is then unclosed and refused.
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value.push_back(s[i]);
      }
      if (!closed) return Fail(Bad(text));
      s.remove_prefix(i + 1);
    } else {
      std::string_view token = TakeToken(s);
      if (token.empty()) return Fail(Bad(text));
      value = token;
    }
    // Names are lowered before the insert, so "c=1; C=2" counts as a duplicate.
    if (!out.params.emplace(ToLowerASCII(name), std::move(value)).second) {
      return Fail(Wrapf(ErrMediaType, "{1}: duplicate parameter {0}", quote(name)));
    }
  }
  return out;
}

}  // namespace torvex::base
