// The public share storage maintenance loop's settings.
#pragma once

#include <string_view>

#include "base/duration.hpp"
#include "base/error.hpp"

namespace torvex::publicshares::storage {

inline constexpr base::Duration kDefaultCleanupInterval = std::chrono::minutes(5);

// The `cleanup_interval` setting: empty gives 5 minutes; otherwise a
// duration from 1s to 1h inclusive, else "cleanup_interval must be between
// 1s and 1h".
base::Result<base::Duration> CleanupInterval(std::string_view setting);

}  // namespace torvex::publicshares::storage
