// Readers of what `svn` and `svnlook` print: the youngest revision, a file
// size, the XML of info, list and log, and the commit receipt. Each takes
// the tool's whole output and either understands it or says why not.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "pkg/mobile/v1/results.hpp"

namespace torvex::mobileworker {

struct svnLogEntry {
  std::int64_t Revision = 0;
  std::string Message;

  friend bool operator==(const svnLogEntry&, const svnLogEntry&) = default;
};

// The trimmed output as a decimal number; "svnlook youngest: unexpected
// output %q" otherwise.
base::Result<std::int64_t> parseYoungest(std::string_view out);

// The trimmed output as a decimal number of at least 0; "svnlook filesize:
// unexpected output %q" otherwise.
base::Result<std::int64_t> parseFileSize(std::string_view out);

// The first run of decimal digits anywhere in the output (the pattern
// `revLine`); "svnlook youngest: unexpected output %q" without one.
base::Result<std::int64_t> firstRevisionNumber(std::string_view out);

// "directory" when the first entry's kind is "dir", else "file".
base::Result<std::string> parseInfoKind(std::string_view xml);

// The entries of a listing, paths below `dir` (already trimmed of "/").
base::Result<std::vector<mobile::v1::ManifestEntry>> parseListEntries(std::string_view xml,
                                                                      std::string_view dir);

base::Result<std::vector<svnLogEntry>> parseLogEntries(std::string_view xml);

// The revision of the first log entry whose "torvex:request-id" revision
// property is exactly `request_id`, or 0.
base::Result<std::int64_t> findRequestInLog(std::string_view xml, std::string_view request_id);

// The revision of the first line "Committed revision <digits>."; the
// receipt error when there is none.
base::Result<std::int64_t> parseCommitReceipt(std::string_view out);

extern const base::Error errCommitReceiptMissing;

}  // namespace torvex::mobileworker
