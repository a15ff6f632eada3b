// Exit statuses of the BSD sysexits set that the programs use.
#pragma once

namespace torvex::base {

inline constexpr int kExitOK = 0;
inline constexpr int kExitUsage = 64;        // EX_USAGE
inline constexpr int kExitDataErr = 65;      // EX_DATAERR
inline constexpr int kExitUnavailable = 69;  // EX_UNAVAILABLE
inline constexpr int kExitSoftware = 70;     // EX_SOFTWARE
inline constexpr int kExitTempFail = 75;     // EX_TEMPFAIL
inline constexpr int kExitConfig = 78;       // EX_CONFIG

}  // namespace torvex::base
