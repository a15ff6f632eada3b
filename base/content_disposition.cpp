/*
 * Writes a file name in the plainest parameter form that can carry it, and parses such headers
 * back. The writer tries a token, then a quoted string, then percent-encoded UTF-8. The reader
 * leaves the grammar to ParseMediaType, then decodes the extended parameters and merges them with
 * the plain ones.
 */
#include "base/content_disposition.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/media_type.hpp"
#include "base/strings.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"

namespace torvex::base {

namespace {

constexpr std::string_view kTSpecials = "()<>@,;:\\\"/[]?=";
constexpr std::string_view kExtendedCharset = "utf-8";

// Space, control characters, DEL and bytes from 0x80 up all fail, so a non-ASCII name is never a
// token.
bool TokenChar(unsigned char c) {
  return c > ' ' && c < 0x7F && kTSpecials.find(static_cast<char>(c)) == std::string_view::npos;
}

// What an RFC 2231 value may hold unescaped.
bool AttributeChar(unsigned char c) {
  // The apostrophe separates charset, language and value, and the percent sign starts an escape,
  // so neither may stand for itself.
  return TokenChar(c) && c != '*' && c != '\'' && c != '%';
}

Error bad(std::string_view why) { return Errorf("malformed Content-Disposition: {}", why); }

// charset'language'percent-encoded
Result<std::string> extendedValue(std::string_view text) {
  const std::size_t first = text.find('\'');
  // Without a first apostrophe this stays npos, so one test below covers both missing separators.
  // In us-ascii'en'x%20y the charset is "us-ascii", the language "en" is skipped and "x%20y" is
  // decoded.
  const std::size_t second = first == std::string_view::npos ? first : text.find('\'', first + 1);
  if (second == std::string_view::npos) return Fail(bad("extended value without charset"));
  const std::string charset = ToLowerASCII(text.substr(0, first));
  // US-ASCII is a subset of UTF-8, so neither charset needs conversion after unescaping.
  if (charset != kExtendedCharset && charset != "us-ascii") return Fail(bad("unsupported charset"));
  Result<std::string> decoded = PathUnescape(text.substr(second + 1));
  if (!decoded) return Fail(bad(decoded.error().text()));
  return decoded;
}

}  // namespace

std::string ContentDisposition(std::string_view type, std::string_view filename) {
  std::string out(type);
  const auto bytes = [&](auto pred) {
    return std::all_of(filename.begin(), filename.end(),
                       [&](char c) { return pred(static_cast<unsigned char>(c)); });
  };
  // all_of is true for an empty range, so the explicit test sends an empty name on to the quoted
  // form as "" instead of a bare "filename=".
  if (!filename.empty() && bytes(TokenChar)) {
    out += "; filename=";
    out += filename;
  } else if (bytes([](unsigned char c) { return (c >= ' ' && c < 0x7F) || c == '\t'; })) {
    out += "; filename=\"";
    for (char c : filename) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  } else {
    out += "; filename*=";
    out += kExtendedCharset;
    out += "''";
    for (char c : filename) {
      auto u = static_cast<unsigned char>(c);
      if (AttributeChar(u)) {
        out += c;
      } else {
        // Encoding goes byte by byte: "ü" is C3 BC and becomes %C3%BC, and a newline becomes %0A.
        out += fmt::format("%{:02X}", u);
      }
    }
  }
  return out;
}

std::optional<std::string> Disposition::param(std::string_view name) const {
  // The comparison is exact, so `name` has to be given in lower case.
  for (const auto& [key, value] : Params) {
    if (key == name) return value;
  }
  return std::nullopt;
}

Result<Disposition> ParseDisposition(std::string_view value) {
  // A trailing ';' is common and harmless.
  value = TrimSpace(value);
  if (!value.empty() && value.back() == ';') value.remove_suffix(1);
  Result<MediaType> parsed = ParseMediaType(value);
  if (!parsed) return Fail(bad(parsed.error().text()));
  Disposition d;
  d.Type = parsed->type;
  // Extended values are collected before any plain one is stored, so they win wherever they stand
  // in the header.
  std::map<std::string, std::string> extended;
  for (auto& [name, text] : parsed->params) {
    if (name.size() > 1 && name.back() == '*') {
      Result<std::string> decoded = extendedValue(text);
      if (!decoded) return Fail(decoded.error());
      extended.emplace(name.substr(0, name.size() - 1), std::move(*decoded));
    }
  }
  for (auto& [name, text] : parsed->params) {
    // Skips the starred originals and each plain value that has an extended counterpart.
    if (name.back() == '*' || extended.count(name) != 0) continue;
    d.Params.emplace_back(name, std::move(text));
  }
  for (auto& p : extended) d.Params.push_back(std::move(p));
  // Runs after the merge, so plain values are checked as well as decoded ones such as %FF.
  for (const auto& [name, text] : d.Params) {
    if (!ValidUtf8(text)) return Fail(bad("value is not UTF-8"));
  }
  return d;
}

}  // namespace torvex::base
