/*
 * Checks single string values one rule at a time and reports the first rule broken. A
 * default-constructed base::Error stands for success, while a failure carries a text that is
 * either fixed or built around the caller's field name. The parent folder rule tests the root
 * first and then hands the untrimmed value to the general path rule.
 */
#include "pkg/mobile/v1/values.hpp"

#include <fmt/format.h>

#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"

namespace torvex::mobile::v1 {
namespace {

constexpr std::string_view kUploadsRoot = "mobile-uploads";
constexpr std::size_t kMaxMailboxRunes = 254;

bool Contains(std::string_view text, char c) { return text.find(c) != std::string_view::npos; }

std::string_view TrimSlashes(std::string_view text) {
  const std::size_t first = text.find_first_not_of('/');
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of('/') - first + 1);
}

base::Error Fixed(std::string_view text) { return base::Error::New(std::string(text)); }

}  // namespace

// Empty text passes, so a caller that needs digits must check the length too, as validateSHA256
// does.
bool IsLowerHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool HasLineBreakOrNul(std::string_view text) {
  // The explicit length 3 keeps the leading NUL in the set; built from the literal alone, the view
  // would be empty and match nothing.
  return text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

std::size_t CountRunes(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) pos += base::DecodeRune(text, pos).size;
  return count;
}

base::Error validateUUID(std::string_view field, std::string_view value) {
  if (base::ParseUuidIdentifier(value)) return {};
  return base::Errorf("{} must be a UUID", field);
}

base::Error requireRepoID(std::string_view value) {
  std::string_view trimmed = base::TrimSpace(value);
  // Only the trimmed middle is searched, so "repo-1\n" passes while "a\nb" fails.
  if (trimmed.empty() ||
      trimmed.find_first_of(std::string_view("\0\r\n\t/\\", 6)) != std::string_view::npos) {
    return Fixed("repo_id is invalid");
  }
  return {};
}

base::Error validateRelPath(std::string_view field, std::string_view value, bool allow_empty) {
  if (value.empty()) {
    if (allow_empty) return {};
    return base::Errorf("{} is required", field);
  }
  if (value.front() == '/') return base::Errorf("{} must be relative", field);
  for (char c : value) {
    // Without the cast, a platform with signed char would see the bytes of "ę" as negative and
    // refuse them as control characters.
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20) {
      return base::Errorf("{} contains invalid characters", field);
    }
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = value.find('/', start);
    // For "docs/" the second round starts at 5, the end of the text, where substr still yields an
    // empty view, so the trailing slash is refused.
    const std::string_view segment = value.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty()) return base::Errorf("{} has an empty segment", field);
    if (segment == "." || segment == "..")
      return base::Errorf("{} must not contain . or ..", field);
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

base::Error requireMobileUploadsParent(std::string_view value) {
  const std::string_view inner = TrimSlashes(value);
  // Slashes are trimmed for this test alone, so "/mobile-uploads" gets past it and then fails as
  // not relative. The character after the 14 of the root must be a slash, which keeps
  // "mobile-uploads-x" out.
  if (inner != kUploadsRoot &&
      !(inner.starts_with(kUploadsRoot) && inner.size() > kUploadsRoot.size() &&
        inner[kUploadsRoot.size()] == '/')) {
    return Fixed("parent_path must be under mobile-uploads/");
  }
  return validateRelPath("parent_path", value, false);
}

base::Error validateFilename(std::string_view value) {
  if (value.empty()) return Fixed("filename is required");
  if (value == "." || value == "..") return Fixed("filename must not be . or ..");
  for (char c : value) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) {
      return Fixed("filename contains invalid characters");
    }
  }
  return {};
}

base::Error validateSHA256(std::string_view value) {
  if (value.size() != 64 || !IsLowerHex(value)) {
    return Fixed("sha256 must be 64 lowercase hex characters");
  }
  return {};
}

base::Error validateJoinEmail(std::string_view value) {
  const std::size_t at = value.find('@');
  // The search for a second "@" comes last, when `at` is known to be a real position. The length
  // limit counts code points, not bytes.
  if (value.empty() || base::TrimSpace(value) != value ||
      value.find_first_of(" \t\r\n") != std::string_view::npos ||
      CountRunes(value) > kMaxMailboxRunes || at == 0 || at == std::string_view::npos ||
      at == value.size() - 1 || Contains(value.substr(at + 1), '@')) {
    return Fixed("email must be a plain mailbox address");
  }
  return {};
}

}  // namespace torvex::mobile::v1
