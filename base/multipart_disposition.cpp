/*
 * Parses a Content-Disposition value by handing it to ParseMediaType, which accepts a lone token
 * such as "form-data" as the type. Parameters whose names end in "*" are then decoded by
 * extendedValue() and replace the plain ones of the same name. The values are checked as UTF-8
 * last, after decoding.
 */
#include "base/multipart_disposition.hpp"

#include <map>

#include "base/media_type.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"

namespace torvex::base {

namespace {

Error bad(std::string_view why) { return Errorf("malformed Content-Disposition: {}", why); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// charset'language'percent-encoded
Result<std::string> extendedValue(std::string_view text) {
  // In "UTF-8''%C3%A9" the quotes are at 5 and 6, the charset is "utf-8" and decoding starts at 7,
  // where %C3 gives 12 * 16 + 3 = 195. The language between the quotes is ignored.
  const std::size_t first = text.find('\'');
  const std::size_t second = first == std::string_view::npos ? first : text.find('\'', first + 1);
  if (second == std::string_view::npos) return Fail(bad("extended value without charset"));
  const std::string charset = ToLowerASCII(text.substr(0, first));
  if (charset != "utf-8" && charset != "us-ascii") return Fail(bad("unsupported charset"));
  std::string out;
  for (std::size_t i = second + 1; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must be inside the text: "%4" is short, "%41" just fits.
    if (i + 2 >= text.size()) return Fail(bad("short escape"));
    const int hi = hexValue(text[i + 1]);
    const int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return Fail(bad("bad escape"));
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<std::string> Disposition::param(std::string_view name) const {
  // The match is exact and parsed names are in lower case, so `name` has to be as well.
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
  std::map<std::string, std::string> extended;
  for (auto& [name, text] : parsed->params) {
    if (name.size() > 1 && name.back() == '*') {
      Result<std::string> decoded = extendedValue(text);
      if (!decoded) return Fail(decoded.error());
      extended.emplace(name.substr(0, name.size() - 1), std::move(*decoded));
    }
  }
  for (auto& [name, text] : parsed->params) {
    // Given both filename and filename*, only the decoded one is kept, under "filename". back() is
    // valid because ParseMediaType refuses empty names.
    if (name.back() == '*' || extended.count(name) != 0) continue;
    d.Params.emplace_back(name, std::move(text));
  }
  for (auto& p : extended) d.Params.push_back(std::move(p));
  // Percent escapes can produce any byte, so the check has to follow the decoding.
  for (const auto& [name, text] : d.Params) {
    if (!ValidUtf8(text)) return Fail(bad("value is not UTF-8"));
  }
  return d;
}

}  // namespace torvex::base
