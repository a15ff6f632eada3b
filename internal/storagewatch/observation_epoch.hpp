// The observation epoch: 64 hexadecimal characters replaced after every
// completed writer and every retirement.
#pragma once

#include <string>

#include "base/error.hpp"

namespace torvex::storagewatch {

inline constexpr std::string_view kObservationStampLegacy = "legacy";

// The epoch file's 64 characters as read: a private regular file of exactly
// 64 hexadecimal digits (either case), else ErrUnfinishedWriter. A failed
// lstat, a missing file included, is returned as it is.
base::Result<std::string> readObservationEpoch(const std::string& path);

}  // namespace torvex::storagewatch
