// The passport maintenance pass: closes acquisitions that ran out and
// releases the locks they left, never waiting for a lock, and leaves a
// status record that a health check judges.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "pkg/repoworker/passport_executions.hpp"

namespace torvex::repoworker {

inline constexpr std::string_view kPassportMaintenanceSchema = "torvex.passport-maintenance/v1";

struct PassportReapStatus {
  std::string schema;
  std::string state;  // "busy", "running", "checked" or "failed"
  base::Time started_at;
  base::Time finished_at;  // the zero time while running
  std::string error;

  static auto json_members() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using S = PassportReapStatus;
    return std::tuple{Member("schema", &S::schema), Member("state", &S::state),
                      Member("started_at", &S::started_at),
                      Member("finished_at", &S::finished_at),
                      Member("error", &S::error, kOmitEmpty)};
  }
};

struct ScheduledPassportReaper {
  PassportExecutions Executions;
  std::string WorkerLock;   // absolute
  std::string ServiceLock;  // absolute
  std::string StatusFile;   // absolute

  // One pass; the status is filled in every case, also with the error.
  base::Error Run(const base::Context& ctx, PassportReapStatus& status) const;
};

// Healthy: a recent pass that finished without error.
base::Error CheckPassportMaintenance(base::Time now, base::Duration max_age,
                                     const PassportReapStatus& status);

// An absolute directory other than "/", not a symbolic link.
base::Error ValidateMaintenanceRoot(const std::string& path);

}  // namespace torvex::repoworker
