// The mobile program's operation ledger: one directory holding a record per
// upload request id and, beside them, the diagnostic error log.
#pragma once

#include <string>
#include <string_view>

namespace torvex::mobileworker {

inline constexpr std::string_view kLedgerDir = "/var/torvex-mobile/ledger";

struct Ledger {
  std::string Dir;  // created on demand, mode 0700

  // Appends one line with the full cause of a failure that needs an
  // administrator to "errors.log" in Dir. It never fails its caller: when
  // the directory cannot be made, the log's lock stays busy for 250 ms or
  // the append fails, the line is dropped.
  void LogError(std::string_view request_id, std::string_view client_id, std::string_view operation,
                std::string_view cause) const;
};

}  // namespace torvex::mobileworker
