/*
 * Compares names by walking both at once, taking digit runs as whole numbers and other bytes one
 * by one. The listing order applies this to lower-cased names and uses the original spelling only
 * to break ties.
 */
#include "public-shares/listing/order.hpp"

#include <string>

#include "base/strings.hpp"

namespace torvex::publicshares::listing {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

std::size_t runEnd(std::string_view s, std::size_t from) {
  while (from < s.size() && digit(s[from])) ++from;
  return from;
}

// Stops at the end of the run, so "000" leaves no digits and counts as zero.
std::size_t skipZeros(std::string_view s, std::size_t from, std::size_t end) {
  while (from < end && s[from] == '0') ++from;
  return from;
}

int sign(auto a, auto b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

int naturalListingCompare(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      const std::size_t a_end = runEnd(a, i);
      const std::size_t b_end = runEnd(b, j);
      const std::size_t a_sig = skipZeros(a, i, a_end);
      const std::size_t b_sig = skipZeros(b, j, b_end);
      // Without leading zeros the longer run is the larger number: 10 beats 9 by length. Nothing
      // is converted to an integer, so long runs cannot overflow.
      if (int c = sign(a_end - a_sig, b_end - b_sig)) return c;
      if (int c = a.substr(a_sig, a_end - a_sig).compare(b.substr(b_sig, b_end - b_sig))) {
        return c < 0 ? -1 : 1;
      }
      if (int c = sign(a_end - i, b_end - j)) return c;
      i = a_end;
      j = b_end;
      continue;
    }
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[j]);
    if (x != y) return x < y ? -1 : 1;
    ++i;
    ++j;
  }
  // At least one side is used up here, so a prefix sorts first.
  return sign(a.size() - i, b.size() - j);
}

bool listingLess(std::string_view a, std::string_view b) {
  return listingLessLowered(base::ToLower(a), a, base::ToLower(b), b);
}

bool listingLessLowered(std::string_view a_lower, std::string_view a, std::string_view b_lower,
                        std::string_view b) {
  if (int c = naturalListingCompare(a_lower, b_lower)) return c < 0;
  return a < b;
}

}  // namespace torvex::publicshares::listing
