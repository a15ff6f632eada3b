// The antivirus question asked of every uploaded file: clean, infected, or
// cannot tell. The answer comes from the operator's command (av_command),
// by its exit status; the EICAR test file is recognised without it, so the
// rejection path can be tried without a working scanner.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"

namespace torvex::avscan {

enum Verdict : int {
  Clean = 0,
  Infected = 1,
  Unavailable = 2,
};

extern const base::Error ErrUnavailable;  // "antivirus scanner is unavailable"

inline constexpr std::string_view kEicarDetail = "Eicar-Test-Signature";
// The published 68-byte EICAR anti-malware test string.
inline constexpr std::string_view kEicarTestString =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// A scan never holds the storage write gate longer than this.
inline constexpr base::Duration kScanLimit = std::chrono::minutes(30);
// Each captured stream of the scanner is kept up to this many bytes, so that
// a verdict always fits a quarantine index.
inline constexpr std::size_t kStreamLimit = 64 * 1024;

// Verdict, detail and error of one scan; `err` is set exactly when the
// verdict is Unavailable.
struct ScanResult {
  Verdict verdict = Unavailable;
  std::string detail;
  base::Error err;
};

class Scanner {
 public:
  virtual ~Scanner() = default;
  // `path` is absolute. "/dev/fd/<n>" names a descriptor of this process,
  // which the scanner then reads as the same open file.
  [[nodiscard]] virtual ScanResult Scan(const base::Context& ctx,
                                        const std::string& path) const = 0;
};

// The configured scanner: Path, then Args, then the file. Standard input is
// the null device; the child leads its own process group, which is killed
// when the context ends or after Limit.
struct Command : Scanner {
  std::string Path;
  std::vector<std::string> Args;
  base::Duration Limit = kScanLimit;

  [[nodiscard]] ScanResult Scan(const base::Context& ctx, const std::string& path) const override;
};

// Whether the bytes are the EICAR test file: trimmed of white space, with
// one final SUB (0x1A) dropped, exactly the test string.
[[nodiscard]] bool LooksLikeEICAR(std::string_view bytes);

}  // namespace torvex::avscan
