// The order of names in a share listing: natural (numbers by value) and
// without regard to letter case.
#pragma once

#include <string_view>

namespace torvex::publicshares::listing {

// -1, 0 or 1: runs of ASCII digits compare by value, then by their count of
// leading zeros (fewer first); other bytes compare as unsigned bytes, so
// non-ASCII letters sort after every ASCII letter.
int naturalListingCompare(std::string_view a, std::string_view b);

// Natural order of the Unicode lower-cased names; equal ones by their bytes
// as written (A.txt before a.txt).
bool listingLess(std::string_view a, std::string_view b);

// listingLess with the lower-cased names given, for sorts that make them once.
bool listingLessLowered(std::string_view a_lower, std::string_view a, std::string_view b_lower,
                        std::string_view b);

}  // namespace torvex::publicshares::listing
