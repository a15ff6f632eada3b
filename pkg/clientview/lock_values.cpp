/*
 * Checks lock paths and lock tokens as plain text, without touching a file system or repository.
 * Both checks refuse a bad value instead of repairing it.
 */
#include "pkg/clientview/lock_values.hpp"

#include <cstddef>

#include "base/path.hpp"
#include "base/strings.hpp"

namespace torvex::clientview {
namespace {

constexpr std::size_t kMaxLockPathBytes = 4096;
constexpr std::size_t kMaxObservedLockIDBytes = 2048;

bool HasLineBreakOrNul(std::string_view text) {
  // The length 3 is needed because the literal begins with NUL and would otherwise count as empty.
  return text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

}  // namespace

bool ValidLockPath(std::string_view path) {
  if (path.empty() || path.size() > kMaxLockPathBytes) return false;
  if (base::TrimSpace(path) != path || path.starts_with('/')) return false;
  if (path.find('\\') != std::string_view::npos || HasLineBreakOrNul(path)) return false;
  if (base::CleanPath(path) != path) return false;
  // Cleaning cannot remove a leading "..", so a path like "../a" is already clean and needs its
  // own test.
  return path != "." && path != ".." && !path.starts_with("../");
}

bool ValidObservedLockID(std::string_view id) {
  return !id.empty() && id.size() <= kMaxObservedLockIDBytes && base::TrimSpace(id) == id &&
         !HasLineBreakOrNul(id);
}

}  // namespace torvex::clientview
