/*
 * Brings an alias to its canonical spelling by trimming and lower-casing it first, then checking
 * length, both ends and characters in that order, so the first broken rule picks the message.
 */
#include "pkg/realmalias/alias.hpp"

#include <unicode/uchar.h>

#include "base/strings.hpp"

namespace torvex::realmalias {
namespace {

using base::TrimSpace;
using base::ToLower;

constexpr std::string_view kErrLength = "alias must contain 3 to 32 characters";
constexpr std::string_view kErrEdge = "alias must start and end with a letter or digit";
constexpr std::string_view kErrCharset = "alias may contain only letters, digits, '.', '_' and '-'";

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

base::Result<std::string> Normalize(std::string_view alias) {
  std::string out = ToLower(TrimSpace(alias));
  if (out.size() < kMinLength || out.size() > kMaxLength) {
    return base::Fail(base::Error::New(std::string(kErrLength)));
  }
  // The length check above must come first: front() and back() need a non-empty string.
  if (!IsLowerAlnum(out.front()) || !IsLowerAlnum(out.back())) {
    return base::Fail(base::Error::New(std::string(kErrEdge)));
  }
  // This goes byte by byte, so a multi-byte UTF-8 character is refused at its first byte.
  for (char c : out) {
    if (!IsLowerAlnum(c) && c != '.' && c != '_' && c != '-') {
      return base::Fail(base::Error::New(std::string(kErrCharset)));
    }
  }
  return out;
}

}  // namespace torvex::realmalias
