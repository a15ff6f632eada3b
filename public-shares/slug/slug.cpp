/*
 * Turns user text into a canonical slug and joins it with a realm alias into a public path.
 * Normalize trims and lowercases first, then applies its checks in a fixed order, so input with
 * several faults reports the first one: empty, length, edges, characters, reserved word. Path
 * checks the alias before it calls Normalize, and hands on that function's error as it is.
 */
#include "public-shares/slug/slug.hpp"

#include <unicode/uchar.h>

#include <array>

#include "base/strings.hpp"

namespace torvex::publicshares::slug {

const base::Error ErrEmpty = base::Error::New("slug is empty");
const base::Error ErrLength = base::Error::New("slug must contain 3 to 64 characters");
const base::Error ErrEdge = base::Error::New("slug must start and end with a letter or digit");
const base::Error ErrCharset =
    base::Error::New("slug may contain only lowercase letters, digits and '-'");
const base::Error ErrDoubleDash = base::Error::New("slug may not contain consecutive hyphens");
const base::Error ErrReserved = base::Error::New("slug is reserved");

namespace {

using base::TrimSpace;
using base::ToLower;

constexpr std::string_view kErrAliasEmpty = "realm alias is empty";
constexpr std::string_view kErrAliasSegment = "realm alias must be a single path segment";

// Route names of the public link service and words kept for it.
constexpr std::array<std::string_view, 12> kReserved = {
    "get",    "file",   "up",    "api",      "static", "assets",
    "health", "status", "admin", "internal", "public", "kwarantanna"};

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

base::Result<std::string> Normalize(std::string_view slug) {
  // Every later check sees the trimmed text, so surrounding spaces count neither towards the
  // length nor as bad edge characters.
  std::string out = ToLower(TrimSpace(slug));
  if (out.empty()) return base::Fail(ErrEmpty);
  if (out.size() < kMinLength || out.size() > kMaxLength) return base::Fail(ErrLength);
  // This must stay ahead of the loop: it proves that out[0] is a letter or digit, so the loop's
  // look back at out[i - 1] never happens at index 0.
  if (!IsLowerAlnum(out.front()) || !IsLowerAlnum(out.back())) return base::Fail(ErrEdge);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (IsLowerAlnum(out[i])) continue;
    if (out[i] != '-') return base::Fail(ErrCharset);
    if (out[i - 1] == '-') return base::Fail(ErrDoubleDash);
  }
  // Whole slugs are compared, not prefixes: "get" is refused while "get-files" passes.
  for (std::string_view word : kReserved) {
    if (out == word) return base::Fail(ErrReserved);
  }
  return out;
}

base::Result<std::string> Path(std::string_view realm_alias, std::string_view slug) {
  std::string_view alias = TrimSpace(realm_alias);
  if (alias.empty()) return base::Fail(base::Error::New(std::string(kErrAliasEmpty)));
  if (alias.find_first_of("/\\") != std::string_view::npos) {
    return base::Fail(base::Error::New(std::string(kErrAliasSegment)));
  }
  base::Result<std::string> canonical = Normalize(slug);
  if (!canonical) return base::Fail(canonical.error());
  std::string path;
  // The 2 covers the two slashes.
  path.reserve(alias.size() + canonical->size() + 2);
  path.append("/").append(alias).append("/").append(*canonical);
  return path;
}

}  // namespace torvex::publicshares::slug
