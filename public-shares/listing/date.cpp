/*
 * Picks one instant for a share and gives it out in two forms: a day as text for the listing and a
 * time for bundle entries. Both start from the same choice, so they differ only in how they treat
 * an unset or very early instant.
 */
#include "public-shares/listing/date.hpp"

#include <fmt/format.h>

#include <chrono>

namespace torvex::publicshares::listing {
namespace {

constexpr std::int64_t kEarliestZipDate = 315'619'200;  // 1980-01-02T00:00:00Z

base::Time shareInstant(const channel::Projection& p) {
  return p.RevisionAt.is_zero() ? p.UpdatedAt : p.RevisionAt;
}

}  // namespace

std::string formatListingDate(const channel::Projection& projection) {
  const base::Time at = shareInstant(projection);
  // Tested before the calendar conversion, which would turn an unset time into some date.
  if (at.is_zero()) return "data nieznana";
  // Instants are held in UTC, the offset the authority writes them in.
  const std::chrono::sys_days day = std::chrono::floor<std::chrono::days>(
      std::chrono::sys_seconds(std::chrono::seconds(at.unix_seconds())));
  // The day was rounded down, not toward zero, so one second before 1970 still gives 31.12.1969.
  const std::chrono::year_month_day ymd(day);
  return fmt::format("{:02}.{:02}.{:04}", static_cast<unsigned>(ymd.day()),
                     static_cast<unsigned>(ymd.month()), static_cast<int>(ymd.year()));
}

base::Time bundleModTime(const channel::Projection& projection) {
  const base::Time earliest = base::Time::FromUnix(kEarliestZipDate);
  const base::Time at = shareInstant(projection);
  // An unset instant is raised to the earliest date as well.
  return at > earliest ? at : earliest;
}

}  // namespace torvex::publicshares::listing
