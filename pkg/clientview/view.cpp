#include "pkg/clientview/view.hpp"

#include <fmt/format.h>

#include "base/strings.hpp"
#include "base/utf8.hpp"

namespace torvex::clientview {
namespace {

using base::TrimSpace;

constexpr std::string_view kErrSurroundingSpace =
    "must be non-empty and have no surrounding whitespace";
constexpr std::string_view kErrTooLong = "must be valid UTF-8 and at most {} characters";
constexpr std::string_view kErrControl = "must not contain control characters";

bool IsControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

base::Error ValidateServerDisplayName(std::string_view name) {
  if (name.empty() || TrimSpace(name) != name) {
    return base::Error::New(std::string(kErrSurroundingSpace));
  }

  std::size_t count = 0;
  bool control = false;
  for (std::size_t pos = 0; pos < name.size();) {
    base::Utf8Rune r = base::DecodeRune(name, pos);
    if (!r.valid) return base::Error::New(fmt::format(kErrTooLong, kMaxServerDisplayNameChars));
    if (IsControl(r.code)) control = true;
    ++count;
    pos += r.size;
  }
  if (count > kMaxServerDisplayNameChars) {
    return base::Error::New(fmt::format(kErrTooLong, kMaxServerDisplayNameChars));
  }
  if (control) return base::Error::New(std::string(kErrControl));
  return {};
}

}  // namespace torvex::clientview
