#include "public-shares/listing/size.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <string_view>

namespace torvex::publicshares::listing {
namespace {

// n / d rounded to the nearest integer, an exact half to the even one.
std::uint64_t roundHalfEven(std::uint64_t n, std::uint64_t d) {
  std::uint64_t q = n / d;
  const std::uint64_t r = n % d;
  if (2 * r > d || (2 * r == d && (q & 1) != 0)) ++q;
  return static_cast<std::uint64_t>(q);
}

}  // namespace

std::string formatListingSize(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  constexpr std::array<std::string_view, 4> kUnits = {"KB", "MB", "GB", "TB"};
  // Exact arithmetic on bytes / 1024^k: a binary float would print the
  // halves of large sizes wrongly.
  std::size_t unit = 0;
  std::uint64_t divisor = 1024;  // at most 1024^4, so nothing below overflows
  while (unit + 1 < kUnits.size() && bytes >= divisor * 1024) {
    divisor *= 1024;
    ++unit;
  }
  if (bytes < 10 * divisor) {
    const std::uint64_t tenths = roundHalfEven(bytes * 10, divisor);
    return fmt::format("{}.{} {}", tenths / 10, tenths % 10, kUnits[unit]);
  }
  return fmt::format("{} {}", roundHalfEven(bytes, divisor), kUnits[unit]);
}

std::string formatListingTotalSize(const std::vector<channel::PublicObject>& objects) {
  std::uint64_t total = 0;
  std::size_t known = 0;
  for (const channel::PublicObject& o : objects) {
    if (!o.Size) continue;
    ++known;
    const auto size = static_cast<std::uint64_t>(*o.Size < 0 ? 0 : *o.Size);
    total = size > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + size;
  }
  if (!objects.empty() && known == 0) return "rozmiar nieznany";
  if (known < objects.size()) return "co najmniej " + formatListingSize(total);
  return formatListingSize(total);
}

}  // namespace torvex::publicshares::listing
