// The share's date: shown on the listing and stamped on bundle entries.
#pragma once

#include <string>

#include "base/time.hpp"
#include "public-shares/channel/projection.hpp"

namespace torvex::publicshares::listing {

// The revision's date, else the share's last change, as DD.MM.YYYY, or
// "data nieznana" when neither is known.
std::string formatListingDate(const channel::Projection& projection);

// The same instant for ZIP entries, never earlier than 1980-01-02 00:00:00
// UTC (the format's dates begin in 1980).
base::Time bundleModTime(const channel::Projection& projection);

}  // namespace torvex::publicshares::listing
