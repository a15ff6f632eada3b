/*
 * Splits URLs into their parts and converts between plain text and percent escapes. ParseURL cuts
 * the text at its delimiters first and decodes the pieces afterwards, so an escaped delimiter such
 * as %2F cannot move a boundary. The query is kept raw for ParseQuery, which splits and decodes it
 * in the same order, and EncodeQuery writes such a map back. A malformed escape makes the parsing
 * functions fail as a whole.
 */
#include "base/url.hpp"

#include "base/quote.hpp"
#include "base/strings.hpp"

namespace torvex::base {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a hex digit, as checked by IsHex. Setting bit 0x20 folds upper case to lower, so 'F'
// becomes 'f' and gives 15.
int HexValue(char c) { return IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

Result<std::string> Unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text, so "%4" at the end is refused. With "%41" the value is
    // 4 * 16 + 1 = 65, the letter A.
    if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) {
      return Fail(Errorf("invalid URL escape {}", quote(text.substr(i, 3))));
    }
    out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
    i += 2;
  }
  return out;
}

constexpr char kUpperHex[] = "0123456789ABCDEF";

void AppendEscaped(std::string& out, char c) {
  // Where char is signed, a byte above 0x7F would be negative and index outside the digit table;
  // as unsigned, 0xC3 gives "%C3".
  const auto b = static_cast<unsigned char>(c);
  out.push_back('%');
  out.push_back(kUpperHex[b >> 4]);
  out.push_back(kUpperHex[b & 15]);
}

bool Unreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// '%' is let through here because Unescape checks the escapes afterwards.
bool UserinfoChar(char c) {
  return IsAlpha(c) || IsDigit(c) ||
         std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
}

// True for an empty text, which is why a host followed by a bare ':' is accepted.
bool AllDigits(std::string_view text) {
  for (char c : text) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

Error ParseAuthority(std::string_view authority, URLParts& out) {
  std::string_view host = authority;
  // The last '@' ends the userinfo, since UserinfoChar allows '@' inside it.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    for (char c : userinfo) {
      if (!UserinfoChar(c)) return Error::New("invalid userinfo in URL");
    }
    const std::size_t colon = userinfo.find(':');
    Result<std::string> user = Unescape(userinfo.substr(0, colon));
    if (!user) return user.error();
    out.has_user = true;
    out.user = std::move(*user);
    if (colon != std::string_view::npos) {
      // The password is decoded only to check its escapes. The result records that there was one,
      // not what it was.
      if (Result<std::string> pw = Unescape(userinfo.substr(colon + 1)); !pw) {
        return pw.error();
      }
      out.has_password = true;
    }
    host = authority.substr(at + 1);
  }

  std::string_view name = host;
  std::string_view port_part;
  // Brackets keep the colons of an IPv6 address apart from the port: "[::1]:80" gives the name
  // "::1" and the port part ":80".
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return Error::New("missing ']' in URL host");
    name = host.substr(1, close - 1);
    port_part = host.substr(close + 1);
    if (!port_part.empty() && !port_part.starts_with(':')) {
      return Error::New("invalid characters after URL host");
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port_part = host.substr(colon);
  }
  if (!port_part.empty()) {
    if (!AllDigits(port_part.substr(1))) return Error::New("invalid port in URL");
    out.has_port = true;
  }
  Result<std::string> hostname = Unescape(name);
  if (!hostname) return hostname.error();
  out.hostname = std::move(*hostname);
  return {};
}

}  // namespace

// The order of the cuts matters. The fragment goes first, so a '?' or ':' after '#' is ignored,
// and the query goes before the authority, so a '/' inside it cannot end the host.
Result<URLParts> ParseURL(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F)
      return Fail(Error::New("invalid control character in URL"));
  }
  URLParts out;
  std::string_view rest = text;
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    out.has_fragment = true;
    rest = rest.substr(0, hash);
  }

  std::size_t i = 0;
  if (!rest.empty() && IsAlpha(rest[0])) {
    while (i < rest.size() && (IsAlpha(rest[i]) || IsDigit(rest[i]) || rest[i] == '+' ||
                               rest[i] == '-' || rest[i] == '.')) {
      ++i;
    }
  }
  // The scanned letters are a scheme only if a ':' follows directly. In "a/b:c" the scan stops at
  // '/', so the whole text stays a path.
  if (i < rest.size() && rest[i] == ':') {
    out.scheme = std::string(rest.substr(0, i));
    rest.remove_prefix(i + 1);
  } else if (!rest.empty() && rest[0] == ':') {
    return Fail(Error::New("missing protocol scheme in URL"));
  }

  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    out.has_query = true;
    out.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    out.authority = std::string(rest.substr(0, slash));
    if (Error err = ParseAuthority(rest.substr(0, slash), out)) return Fail(err);
    // Without a slash after the authority the path is empty; otherwise it keeps its leading slash.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  Result<std::string> path = Unescape(rest);
  if (!path) return Fail(path.error());
  out.path = std::move(*path);
  return out;
}

// Values of a repeated name keep their order, and empty pairs are skipped: "a=1&&a=2" gives a the
// list 1, 2. Only the first '=' separates, so "a=b=c" has the value "b=c", and a name without '='
// gets an empty value.
Result<std::map<std::string, std::vector<std::string>>> ParseQuery(std::string_view query) {
  std::map<std::string, std::vector<std::string>> out;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    std::string name(pair.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // '+' becomes a space before the escapes are decoded, so that a literal plus sent as %2B
    // survives.
    for (std::string* part : {&name, &value}) {
      for (char& c : *part) {
        if (c == '+') c = ' ';
      }
      Result<std::string> plain = Unescape(*part);
      if (!plain) return Fail(plain.error());
      *part = std::move(*plain);
    }
    out[name].push_back(std::move(value));
  }
  return out;
}

// Names come out in the map's sorted order, and a name with an empty list adds nothing.
std::string EncodeQuery(const std::map<std::string, std::vector<std::string>>& values) {
  std::string out;
  for (const auto& [name, list] : values) {
    for (const std::string& value : list) {
      if (!out.empty()) out.push_back('&');
      out += QueryEscape(name) + "=" + QueryEscape(value);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (Unreserved(c)) {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

// Meant for one path segment: '/' is escaped, so it cannot split the segment, and a space becomes
// %20, because '+' stands for itself in a path.
std::string PathEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (Unreserved(c) || std::string_view("$&+:=@").find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

// Leaves '+' alone, unlike ParseQuery.
Result<std::string> PathUnescape(std::string_view text) { return Unescape(text); }

}  // namespace torvex::base
