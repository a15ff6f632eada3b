#include "internal/svnrotate/tag.hpp"

#include <gtest/gtest.h>

namespace torvex::svnrotate {
namespace {

TEST(ArchiveTag, IsoWeekYearAndUtcTime) {
  struct Case {
    const char* at;
    const char* tag;
  };
  for (const Case& c : std::vector<Case>{
           {"2026-12-20T07:03:02Z", "2026-W51_20261220T070302Z"},
           // Friday 1 January 2027 belongs to the last week of 2026.
           {"2027-01-01T00:00:00Z", "2026-W53_20270101T000000Z"},
           // Monday 29 December 2025 begins week 1 of 2026.
           {"2025-12-29T23:59:59Z", "2026-W01_20251229T235959Z"},
           {"2024-02-29T12:00:00.9Z", "2024-W09_20240229T120000Z"},
           {"1969-12-31T23:59:59Z", "1970-W01_19691231T235959Z"},
       }) {
    base::Result<base::Time> t = base::ParseRFC3339(c.at);
    ASSERT_TRUE(t);
    EXPECT_EQ(archiveTag(*t), c.tag) << c.at;
  }
}

}  // namespace
}  // namespace torvex::svnrotate
