// The maintenance status file "<root>/.maintenance-status.json" and its
// check, made by another process (an operator's check option) without the
// ownership lock.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/json_record.hpp"
#include "base/time.hpp"
#include "public-shares/storage/sweep_result.hpp"

namespace torvex::publicshares::storage {

inline constexpr char kMaintenanceStatusFile[] = ".maintenance-status.json";
inline constexpr char kMaintenanceStatusPrefix[] = ".maintenance-status-";
inline constexpr char kMaintenanceSchema[] = "torvex.public-storage-maintenance/v1";
inline constexpr std::size_t kMaintenanceStatusLimit = 16384;

inline constexpr char kStateRunning[] = "running";
inline constexpr char kStateChecked[] = "checked";
inline constexpr char kStateFailed[] = "failed";
inline constexpr char kStateStopped[] = "stopped";

// The pass's counters are inline members of the record.
struct MaintenanceStatus : SweepResult {
  std::string schema;
  std::string state;
  base::Time started_at;   // zero time: unset
  base::Time finished_at;
  base::Time last_success;
  std::string error;

  static auto json_members() {
    using base::json::Member;
    return std::tuple_cat(
        std::tuple{Member("schema", &MaintenanceStatus::schema),
                   Member("state", &MaintenanceStatus::state),
                   Member("started_at", &MaintenanceStatus::started_at),
                   Member("finished_at", &MaintenanceStatus::finished_at),
                   Member("last_success", &MaintenanceStatus::last_success)},
        SweepResult::json_members(),
        std::tuple{Member("error", &MaintenanceStatus::error, base::json::kOmitEmpty)});
  }
};

// The one JSON value of a status file's bytes, unknown members ignored;
// anything but white space after it is "invalid maintenance status tail".
// The status holds what was read, also on failure.
std::pair<MaintenanceStatus, base::Error> DecodeMaintenanceStatus(std::string_view text);

// Reads the status file of `root` and judges it: healthy only after a
// successful pass that finished at most twice `interval` (300 s when below
// 1 ns) before `now`. The status is returned as read, empty when the file
// could not be opened.
std::pair<MaintenanceStatus, base::Error> CheckMaintenance(const std::string& root,
                                                           base::Duration interval, base::Time now);

}  // namespace torvex::publicshares::storage
