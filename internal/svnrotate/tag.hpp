// The tag that names one archived generation and its artefacts.
#pragma once

#include <string>

#include "base/time.hpp"

namespace torvex::svnrotate {

// "<ISO week-year>-W<ISO week>_<YYYYMMDD>T<hhmmss>Z" of `now` in UTC, for
// example 2026-W51_20261220T070302Z.
std::string archiveTag(base::Time now = base::Clock::SystemNow());

}  // namespace torvex::svnrotate
