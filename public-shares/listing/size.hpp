// Sizes as the listing shows them: "1023 B", "1.5 KB", "10 KB", "2048 TB".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "public-shares/channel/projection.hpp"

namespace torvex::publicshares::listing {

// Below 10 of its unit with one decimal, from 10 on without; an exact half
// goes to the even digit.
std::string formatListingSize(std::uint64_t bytes);

// The sum of the known sizes, "co najmniej " before it when some are
// unknown, "rozmiar nieznany" when none is known.
std::string formatListingTotalSize(const std::vector<channel::PublicObject>& objects);

}  // namespace torvex::publicshares::listing
