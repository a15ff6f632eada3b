/*
 * Converts archive timestamps between RFC 3339 text and a UTC instant with its zone offset, so a
 * time is written back in the offset it was read with.
 */
#include "pkg/repoworker/archive_time.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace torvex::repoworker {

base::Result<ArchiveTime> ParseArchiveTime(std::string_view text) {
  base::Result<base::Time> instant = base::ParseRFC3339(text);
  if (!instant) return base::Fail(instant.error());
  ArchiveTime out;
  out.instant = *instant;
  // The parser has checked the form: the text ends in "Z" or in "±hh:mm".
  const char last = text.back();
  if (last != 'Z' && last != 'z') {
    const std::string_view zone = text.substr(text.size() - 6);
    const int hours = (zone[1] - '0') * 10 + (zone[2] - '0');
    const int minutes = (zone[4] - '0') * 10 + (zone[5] - '0');
    // "+02:00" gives (2 * 60 + 0) * 60 = 7200, and "-05:30" gives -19800.
    out.offset_seconds = (hours * 60 + minutes) * 60 * (zone[0] == '-' ? -1 : 1);
  }
  return out;
}

std::string FormatArchiveTime(const ArchiveTime& t) {
  // Shifting the instant makes the UTC formatter print the local clock; the real offset then
  // replaces its "Z".
  const base::Time local =
      base::Time::FromUnix(t.instant.unix_seconds() + t.offset_seconds, t.instant.nanos());
  std::string text = base::FormatRFC3339(local);
  if (t.offset_seconds == 0) return text;
  text.pop_back();  // the "Z"
  // The sign is printed separately: -19800 becomes 330 minutes, then "-05:30".
  const int minutes = std::abs(t.offset_seconds) / 60;
  text += fmt::format("{}{:02d}:{:02d}", t.offset_seconds < 0 ? '-' : '+', minutes / 60,
                      minutes % 60);
  return text;
}

}  // namespace torvex::repoworker
