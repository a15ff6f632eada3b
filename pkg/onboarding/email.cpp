/*
 * Checks a mailbox address by splitting it at its one "@" and testing each half by its own rules,
 * then returns it in canonical form. The domain half goes through the public DNS name check, so
 * both accept the same names.
 */
#include "pkg/onboarding/email.hpp"

#include <algorithm>

#include "base/strings.hpp"

namespace torvex::onboarding {

using base::TrimSpace;

const base::Error ErrEmailInvalid = base::Error::New("email must be a plain mailbox address");

namespace {

constexpr std::size_t kMaxLocalPart = 64;
constexpr std::size_t kMaxDomain = 253;
constexpr std::size_t kMaxLabel = 63;

// Plain ASCII ranges do not depend on the locale and refuse bytes of UTF-8 sequences.
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool ValidLocalPart(std::string_view local) {
  constexpr std::string_view kSpecials = "!#$%&'*+-/=?^_`{|}~.";
  if (local.empty() || local.size() > kMaxLocalPart) return false;
  if (local.front() == '.' || local.back() == '.') return false;
  if (local.find("..") != std::string_view::npos) return false;
  return std::all_of(local.begin(), local.end(), [&](char c) {
    return IsAlnum(c) || kSpecials.find(c) != std::string_view::npos;
  });
}

bool ValidLabel(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabel) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) { return IsAlnum(c) || c == '-'; });
}

}  // namespace

bool validDNSName(std::string_view name) {
  if (name.empty() || name.size() > kMaxDomain) return false;
  for (std::size_t start = 0;;) {
    const std::size_t dot = name.find('.', start);
    // For the last label dot is npos and the length wraps to a huge number, which substr cuts at
    // the end of the name. A trailing dot leaves an empty label, so "a." is refused.
    if (!ValidLabel(name.substr(start, dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

base::Result<std::string> canonicalEmail(std::string_view address) {
  const std::string_view trimmed = TrimSpace(address);
  const std::size_t at = trimmed.find('@');
  if (at == std::string_view::npos || trimmed.find('@', at + 1) != std::string_view::npos) {
    return base::Fail(ErrEmailInvalid);
  }
  const std::string_view local = trimmed.substr(0, at);
  const std::string_view domain = trimmed.substr(at + 1);
  if (!ValidLocalPart(local) || !validDNSName(domain)) return base::Fail(ErrEmailInvalid);
  std::string out(local);
  out.push_back('@');
  for (char c : domain) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return out;
}

}  // namespace torvex::onboarding
