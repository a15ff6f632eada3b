/*
 * Vets an uploader's file name in two passes: unwanted characters are looked for in the whole
 * input, then size, encoding and path parts are judged on the trimmed name that is returned.
 */
#include "public-shares/intake/original_name.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "public-shares/intake/errors.hpp"

namespace torvex::publicshares::intake {

namespace {

constexpr std::size_t kMaxNameBytes = 512;

bool refusedCharacter(UChar32 c) {
  // The C0 controls, then DEL together with the C1 controls.
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  return u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL) != 0;
}

}  // namespace

base::Result<std::string> boundedOriginalName(std::string_view name) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
  const auto length = static_cast<int32_t>(name.size());
  // Runs before the trim, so a trailing tab refuses the name although trimming would have dropped
  // it.
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // Invalid sequences come out negative; the UTF-8 check below refuses them.
    if (c >= 0 && refusedCharacter(c)) return base::Fail(ErrName);
  }
  std::string_view trimmed = base::TrimSpace(name);
  if (trimmed.empty() || trimmed.size() > kMaxNameBytes || !base::ValidUtf8(trimmed)) {
    return base::Fail(ErrName);
  }
  // NUL needs its explicit length: an empty needle would be found in any name.
  for (std::string_view bad : {std::string_view("\0", 1), std::string_view("/"),
                               std::string_view("\\"), std::string_view("..")}) {
    if (trimmed.find(bad) != std::string_view::npos) return base::Fail(ErrName);
  }
  return std::string(trimmed);
}

}  // namespace torvex::publicshares::intake
