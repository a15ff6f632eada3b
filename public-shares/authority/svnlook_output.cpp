/*
 * Turns the text svnlook prints into checked values, without running the tool or touching a
 * repository. Each parser works on a view of the output, keeps no state between calls, and returns
 * a value or an error. A listing is judged line by line in a fixed order: directories are passed
 * over, a line that could lead out of the source root fails the whole listing, and the path rule
 * then splits the rest into Files and Refused.
 */
#include "public-shares/authority/svnlook_output.hpp"

#include <optional>
#include <string>

#include "base/quote.hpp"
#include "base/strings.hpp"

namespace torvex::publicshares::authority {

namespace {

const base::Error ErrInvalidRevision =
    base::Error::New("svnlook youngest returned an invalid revision");
const base::Error ErrTreeTooLarge = base::Error::New("svnlook tree output exceeds limit");
const base::Error ErrOutsideRoot =
    base::Error::New("svnlook tree returned a path outside source root");
const base::Error ErrTooManyFiles =
    base::Error::New("svnlook tree contains more than 4096 files");

std::optional<std::int64_t> NonNegative(std::string_view text) {
  std::optional<std::int64_t> n = base::ParseDecimalInt64(base::TrimSpace(text));
  if (!n || *n < 0) return std::nullopt;
  return n;
}

// Exactly `width` ASCII digits at `at`, or nullopt.
std::optional<int> Digits(std::string_view text, std::size_t at, std::size_t width) {
  if (at + width > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Whether `ok` holds for every part of `path` between "/" separators.
template <class Ok>
bool EveryPart(std::string_view path, Ok ok) {
  // The part after the last slash is tested too, and empty parts are passed on: "a//b" gives "a",
  // "" and "b", and an empty path gives one empty part.
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    if (!ok(path.substr(start, slash == std::string_view::npos ? slash : slash - start))) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Whether a listed path lies below the source root whatever else is wrong
// with it: it starts with the prefix, is not absolute and has no ".." part
// that could lead out.
bool BelowRoot(std::string_view line, std::string_view prefix) {
  return line.starts_with(prefix) && !line.starts_with("/") &&
         EveryPart(line, [](std::string_view part) { return part != ".."; });
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must already be 1 to 12, as it indexes the table; ParseZonedTime tests it first.
  return m == 2 && LeapYear(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so that a leap day falls at its end and January and February
  // belong to the year before. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe
  // 135080, and 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Integer division rounds towards zero, so a negative year is shifted first to round down: -1
  // gives -400 / 400, era -1, and yoe is then 399 and not negative.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// "2006-01-02 15:04:05 -0700".
base::Result<base::Time> ParseZonedTime(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return base::Fail(base::Errorf("parsing time {}: {}", base::quote(text), why));
  };
  // The exact length is tested first, so every fixed index below, up to 24, lies within the text.
  if (text.size() != 25) return bad("not of the form YYYY-MM-DD hh:mm:ss +hhmm");
  for (auto [at, c] : {std::pair<std::size_t, char>{4, '-'}, {7, '-'}, {10, ' '}, {13, ':'},
                       {16, ':'}, {19, ' '}}) {
    if (text[at] != c) return bad("not of the form YYYY-MM-DD hh:mm:ss +hhmm");
  }
  std::optional<int> year = Digits(text, 0, 4), month = Digits(text, 5, 2),
                     day = Digits(text, 8, 2), hour = Digits(text, 11, 2),
                     minute = Digits(text, 14, 2), second = Digits(text, 17, 2),
                     zone_hours = Digits(text, 21, 2), zone_minutes = Digits(text, 23, 2);
  if (!year || !month || !day || !hour || !minute || !second || !zone_hours || !zone_minutes ||
      (text[20] != '+' && text[20] != '-')) {
    return bad("not of the form YYYY-MM-DD hh:mm:ss +hhmm");
  }
  if (*month < 1 || *month > 12) return bad("month out of range");
  if (*day < 1 || *day > DaysInMonth(*year, *month)) return bad("day out of range");
  if (*hour > 23) return bad("hour out of range");
  if (*minute > 59) return bad("minute out of range");
  if (*second > 59) return bad("second out of range");
  if (*zone_hours > 23 || *zone_minutes > 59) return bad("time zone offset out of range");
  // The offset is how far local time is ahead of UTC, so it is subtracted below: 13:45 at +0100
  // has offset 3600 and becomes 12:45.
  const std::int64_t offset = (text[20] == '-' ? -1 : 1) * (*zone_hours * 3600 + *zone_minutes * 60);
  const std::int64_t local = DaysFromCivil(*year, static_cast<unsigned>(*month),
                                           static_cast<unsigned>(*day)) *
                                 86400 +
                             *hour * 3600 + *minute * 60 + *second;
  // Stored records hold years 0001 to 9999 in UTC; an offset must not carry
  // a date out of them, or it would not read back once written.
  const std::int64_t utc = local - offset;
  // Year 0000 passes the field checks above and is judged only here, after the shift: "0000-12-31
  // 23:59:00 -0001" is the first moment of year 0001 in UTC and is taken, while "0001-01-01
  // 00:00:00 +0001" is refused.
  if (utc < DaysFromCivil(1, 1, 1) * 86400 || utc >= DaysFromCivil(10000, 1, 1) * 86400) {
    return bad("year out of range in UTC");
  }
  return base::Time::FromUnix(utc);
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const TreeObject& object) {
  out << base::quote(object.RepoPath) << " as " << base::quote(object.DisplayName) << " size ";
  if (object.Size) return out << *object.Size;
  return out << "unset";
}

bool canonicalRepoPath(std::string_view path) {
  if (path.empty() || base::TrimSpace(path) != path) return false;
  if (path.front() == '/' || path.back() == '/') return false;
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) {
    return false;
  }
  return EveryPart(path, [](std::string_view part) {
    return !part.empty() && part != "." && part != "..";
  });
}

base::Result<std::int64_t> ParseYoungest(std::string_view output) {
  std::optional<std::int64_t> revision = NonNegative(output);
  if (!revision) return base::Fail(ErrInvalidRevision);
  return *revision;
}

base::Result<base::Time> ParseRevisionDate(std::string_view output) {
  std::string_view text = base::TrimSpace(output);
  // The tool appends a human-readable date in parentheses.
  if (std::size_t cut = text.find(" ("); cut != std::string_view::npos && cut > 0) {
    text = base::TrimSpace(text.substr(0, cut));
  }
  base::Result<base::Time> t = ParseZonedTime(text);
  if (!t) {
    return base::Fail(base::Wrapf(t.error(), "svnlook date returned an unparsable timestamp: {}"));
  }
  return t;
}

base::Result<TreeListing> ParseTreeListing(std::string_view output, std::string_view source_root) {
  // This comes before any line is read, so a capture cut off just past the limit is reported as
  // too large and not taken for a shorter listing.
  if (output.size() > kTreeOutputLimit) return base::Fail(ErrTreeTooLarge);
  // The slash at the end keeps a sibling such as "docsx/a" from counting as below "docs". For "."
  // the prefix is empty, so DisplayName becomes the whole path.
  const std::string prefix = source_root == "." ? "" : std::string(source_root) + "/";
  if (!output.empty() && output.back() == '\n') output.remove_suffix(1);
  TreeListing listing;
  std::vector<TreeObject>& files = listing.Files;
  for (std::size_t start = 0; start <= output.size();) {
    std::size_t nl = output.find('\n', start);
    std::string_view line =
        output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? output.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Directories are skipped before the root check, because the "/" line that stands for the
    // repository root would fail BelowRoot as an absolute path.
    if (line.empty() || line.back() == '/') continue;
    // This must come before the path rule: "docs/../a\b" breaks both, and has to fail the listing
    // and not end up in Refused.
    if (!BelowRoot(line, prefix)) return base::Fail(ErrOutsideRoot);
    // Subversion takes names the path rule refuses; one such file must not
    // take the rest of the share offline.
    if (!canonicalRepoPath(line)) {
      listing.Refused.emplace_back(line);
      continue;
    }
    files.push_back({std::string(line), std::string(line.substr(prefix.size())), std::nullopt});
    // Only accepted files count here, so the 4097th fails the listing; Refused is bounded by the
    // output limit alone.
    if (files.size() > kTreeFileLimit) return base::Fail(ErrTooManyFiles);
  }
  return listing;
}

base::Result<std::int64_t> ParseFileSize(std::string_view path, std::string_view output) {
  std::optional<std::int64_t> size = NonNegative(output);
  if (!size) return base::Fail(base::Errorf("svnlook filesize {} returned an invalid size", path));
  return *size;
}

}  // namespace torvex::publicshares::authority
