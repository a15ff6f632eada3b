#include "pkg/repositoryurl/prefix.hpp"

#include <string>

#include "base/strings.hpp"

namespace torvex::repositoryurl {

const base::Error ErrInvalidRepositoryID = base::Error::New("repository ID is invalid");
const base::Error ErrPrefixShape = base::Error::New(
    "repository URL prefix must be a non-empty restricted svn+ssh URL ending in /");
const base::Error ErrPrefixTransport = base::Error::New(
    "repository URL prefix must use restricted svn+ssh transport without an explicit port");

namespace {

constexpr std::string_view kClientAccount = "_torvex-client";
constexpr std::string_view kDataAccount = "_torvex-data";

using base::TrimSpace;

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Besides letters, digits and bytes of multi-byte characters, the
// characters a host (or an IP literal inside brackets) may hold.
constexpr std::string_view kHostMarks = "-._~!$&'()*+,;=:[]<>\"";

bool HostChar(unsigned char c) {
  if (c >= 0x80 || IsAlpha(static_cast<char>(c)) || IsDigit(static_cast<char>(c))) return true;
  return kHostMarks.find(static_cast<char>(c)) != std::string_view::npos;
}

// A host's percent escapes may only spell bytes of multi-byte characters,
// or "%25" (the zone separator of an IPv6 literal).
bool ValidHost(std::string_view host) {
  for (std::size_t i = 0; i < host.size(); ++i) {
    const auto c = static_cast<unsigned char>(host[i]);
    if (c == '%') {
      if (i + 2 >= host.size() || !IsHex(host[i + 1]) || !IsHex(host[i + 2])) return false;
      if (HexValue(host[i + 1]) < 8 && host.substr(i, 3) != "%25") return false;
      i += 2;
    } else if (!HostChar(c)) {
      return false;
    }
  }
  return true;
}

// Besides letters and digits, the characters user information may hold.
constexpr std::string_view kUserinfoMarks = "-._:~!$&'()*+,;=%@";

bool UserinfoChar(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  return kUserinfoMarks.find(c) != std::string_view::npos;
}

bool ValidEscapes(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Whether `url` parses as an svn+ssh URL for one of the two client accounts
// with a host, no port, no query and no fragment.
bool RestrictedTransport(std::string_view url) {
  for (char c : url) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;
  }
  if (url.find_first_of("?#") != std::string_view::npos) return false;

  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(url[0])) return false;
  std::string scheme;
  for (char c : url.substr(0, colon)) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
    scheme.push_back(static_cast<char>(IsAlpha(c) ? (c | 0x20) : c));
  }
  if (scheme != "svn+ssh") return false;

  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);

  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::string_view userinfo = authority.substr(0, at);
  for (char c : userinfo) {
    if (!UserinfoChar(c)) return false;
  }
  // Exactly the account name: no password, no escapes standing in for it.
  if (userinfo != kClientAccount && userinfo != kDataAccount) return false;

  std::string_view host = authority.substr(at + 1);
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    // Anything after the literal is a port or garbage.
    if (close == std::string_view::npos || close + 1 != host.size()) return false;
    host = host.substr(1, close - 1);
  } else if (host.find(':') != std::string_view::npos) {
    return false;
  }
  if (host.empty() || !ValidHost(host)) return false;
  return ValidEscapes(path);
}

}  // namespace

base::Error ValidatePrefix(std::string_view prefix, std::string_view repository_id) {
  const std::string_view trimmed = TrimSpace(prefix);
  if (trimmed.empty() || trimmed.size() != prefix.size() || !prefix.ends_with('/')) {
    return ErrPrefixShape;
  }
  std::string url(prefix);
  url.append(repository_id);
  if (!RestrictedTransport(url)) return ErrPrefixTransport;
  return {};
}

base::Result<std::string> Build(std::string_view prefix, std::string_view repository_id) {
  if (TrimSpace(repository_id).empty() ||
      repository_id.find_first_of(std::string_view("/\\?#\0", 5)) != std::string_view::npos) {
    return base::Fail(ErrInvalidRepositoryID);
  }
  if (base::Error err = ValidatePrefix(prefix, repository_id)) return base::Fail(err);
  std::string url(prefix);
  url.append(repository_id);
  return url;
}

}  // namespace torvex::repositoryurl
