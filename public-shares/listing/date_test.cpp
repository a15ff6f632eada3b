/*
 * Checks the listing text and the bundle time over tables of revision and change dates. An empty
 * string in a table leaves that field of the projection unset, which is how the fallbacks are
 * reached.
 */
#include "public-shares/listing/date.hpp"

#include <gtest/gtest.h>

namespace torvex::publicshares::listing {
namespace {

base::Time at(std::string_view rfc3339) {
  // A bad literal fails the test but does not stop it; the zero time is used instead.
  base::Result<base::Time> t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t.value_or(base::Time());
}

TEST(ListingDate, ShareDate) {
  struct Case {
    const char* name;
    const char* revision_at;  // empty: unset
    const char* updated_at;
    const char* want;
  };
  // The fraction in 23:59:59.9 must not round into the next day, and year 0999 needs its leading
  // zero to fill four digits.
  const Case cases[] = {
      {"revision date", "2024-05-01T10:00:00Z", "2023-01-01T00:00:00Z", "01.05.2024"},
      {"change date without revision", "", "2023-12-31T23:59:59.9Z", "31.12.2023"},
      {"neither", "", "", "data nieznana"},
      {"year before 1000", "0999-02-03T00:00:00Z", "", "03.02.0999"},
      {"last second of a day", "2024-02-29T23:59:59Z", "", "29.02.2024"},
  };
  for (const Case& c : cases) {
    channel::Projection p;
    // Looks at the first character, which is the terminator for an empty string.
    if (*c.revision_at) p.RevisionAt = at(c.revision_at);
    if (*c.updated_at) p.UpdatedAt = at(c.updated_at);
    EXPECT_EQ(formatListingDate(p), c.want) << c.name;
  }
}

TEST(ListingDate, BundleModTime) {
  struct Case {
    const char* name;
    const char* revision_at;
    const char* updated_at;
    const char* want;
  };
  // The half second has to survive, so the instant is passed on whole. The rows around 1980-01-02
  // check the limit itself and one second above it.
  const Case cases[] = {
      {"later revision", "2024-05-01T10:00:00.5Z", "2023-01-01T00:00:00Z",
       "2024-05-01T10:00:00.5Z"},
      {"change date", "", "2001-02-03T04:05:06Z", "2001-02-03T04:05:06Z"},
      {"before 1980", "1975-06-01T00:00:00Z", "", "1980-01-02T00:00:00Z"},
      {"exactly the earliest", "1980-01-02T00:00:00Z", "", "1980-01-02T00:00:00Z"},
      {"just after", "1980-01-02T00:00:01Z", "", "1980-01-02T00:00:01Z"},
      {"unset", "", "", "1980-01-02T00:00:00Z"},
  };
  for (const Case& c : cases) {
    channel::Projection p;
    if (*c.revision_at) p.RevisionAt = at(c.revision_at);
    if (*c.updated_at) p.UpdatedAt = at(c.updated_at);
    // Compared as text, so a failure prints readable dates.
    EXPECT_EQ(base::FormatRFC3339(bundleModTime(p)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace torvex::publicshares::listing
