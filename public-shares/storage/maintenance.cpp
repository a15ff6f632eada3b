#include "public-shares/storage/maintenance.hpp"

namespace torvex::publicshares::storage {

namespace {

const base::Error ErrCleanupInterval =
    base::Error::New("cleanup_interval must be between 1s and 1h");

}  // namespace

base::Result<base::Duration> CleanupInterval(std::string_view setting) {
  if (setting.empty()) return kDefaultCleanupInterval;
  base::Result<base::Duration> interval = base::ParseDuration(setting);
  if (!interval || *interval < std::chrono::seconds(1) || *interval > std::chrono::hours(1)) {
    return base::Fail(ErrCleanupInterval);
  }
  return *interval;
}

}  // namespace torvex::publicshares::storage
