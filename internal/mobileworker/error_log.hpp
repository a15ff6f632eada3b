// The bounded diagnostic log beside the ledger (package-internal): one
// tab-separated line per failure, at most 4 MiB per file, three older
// generations (.1 the most recent), writers serialised by errors.log.lock.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"

namespace torvex::mobileworker {

inline constexpr std::string_view kErrorLogName = "errors.log";
inline constexpr std::string_view kErrorLogLockName = "errors.log.lock";
inline constexpr std::size_t kErrorLogMaxBytes = 4194304;
inline constexpr int kErrorLogGenerations = 3;
inline constexpr std::size_t kLogFieldMaxBytes = 512;

// Line feeds, carriage returns and tabs become blanks; the result is cut
// to 512 bytes (a cut may divide a character).
std::string sanitizeLogField(std::string_view text);

// "<time>\trequest_id=..\tclient_id=..\top=..\tcause=..\n", every value
// cleaned, the time in UTC RFC 3339.
std::string diagnosticLogLine(base::Time at, std::string_view request_id,
                              std::string_view client_id, std::string_view operation,
                              std::string_view cause);

// Appends `line` to <dir>/errors.log, rotating the generations first when
// the line would take the log past the bound (and trimming a log already
// past it). Never follows a symbolic link: a log or archive entry that is
// not a regular file gives "unsafe diagnostic log" or "unsafe diagnostic
// archive". The caller holds the log's lock.
base::Error appendDiagnosticLog(const std::string& dir, std::string_view line);

// Rewrites the log at `path` to the whole lines within its last 4 MiB.
base::Error trimDiagnosticLog(const std::string& path);

}  // namespace torvex::mobileworker
