/*
 * Derives the ISO week and the calendar date from one whole-day number counted from 1970, then
 * prints both with the time of day.
 */
#include "internal/svnrotate/tag.hpp"

#include <fmt/format.h>

#include <chrono>

namespace torvex::svnrotate {

std::string archiveTag(base::Time now) {
  using namespace std::chrono;
  const std::int64_t secs = now.unix_seconds();
  // Rounds down before 1970 as well: -1 second gives day -1 and second 86399 of that day,
  // 23:59:59.
  const std::int64_t day_number = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  const std::int64_t of_day = secs - day_number * 86400;
  const sys_days day{days{day_number}};
  const year_month_day ymd{day};
  // ISO weeks begin on Monday; a week belongs to the year of its Thursday.
  const unsigned iso_weekday = weekday{day}.iso_encoding();  // Monday 1 .. Sunday 7
  const sys_days thursday = day + days{4 - static_cast<int>(iso_weekday)};
  const year iso_year = year_month_day{thursday}.year();
  const sys_days first = sys_days{iso_year / January / 1};
  // Friday 2027-01-01 moves to Thursday 2026-12-31, 364 days after 1 January, so 364 / 7 + 1 gives
  // week 53.
  const int week = static_cast<int>((thursday - first).count() / 7 + 1);
  return fmt::format("{:04d}-W{:02d}_{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z",
                     static_cast<int>(iso_year), week, static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     of_day / 3600, of_day % 3600 / 60, of_day % 60);
}

}  // namespace torvex::svnrotate
