/*
 * Pins down the index rules that need no file system: the 48-hour window and its rounding, who may
 * see an entry, which records parse, and which names and paths are accepted. Times are fixed
 * offsets from one receipt time, so nothing depends on the clock.
 */
#include "internal/uploadworker/index.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace torvex::uploadworker {
namespace {

using namespace std::chrono_literals;

// This is 2027-01-15T08:00:00Z, the time also used in the JSON records below.
const base::Time kReceived = base::Time::FromUnix(1'800'000'000);

TEST(RemainingHoursTest, StartedHoursCount) {
  struct Case {
    base::Duration d;
    std::int64_t want;
  } cases[] = {
      {0ns, 0}, {-1h, 0}, {1ns, 1}, {1h, 1}, {1h + 1ns, 2}, {47h + 1s, 48}, {48h, 48},
  };
  // A single nanosecond over a full hour already counts as another hour.
  for (const Case& c : cases) EXPECT_EQ(remainingHours(c.d), c.want) << c.d.count();
}

TEST(IndexTest, TimeRules) {
  Index index;
  index.ReceivedAt = kReceived;
  EXPECT_EQ(index.Remaining(kReceived), 48h);
  // 50 minutes are left, shown as 1 hour.
  EXPECT_EQ(remainingHours(index.Remaining(kReceived.add(47h + 10min))), 1);
  EXPECT_TRUE(index.Visible(kReceived.add(48h - 1ns)));
  // The window is open at its end: exactly 48 hours after receipt nothing is left.
  EXPECT_FALSE(index.Visible(kReceived.add(48h)));
  EXPECT_EQ(index.Remaining(kReceived.add(49h)), 0ns);
  index.Hidden = true;
  EXPECT_FALSE(index.Visible(kReceived));
  index.Hidden = false;
  // The mere presence of a purge time hides the entry, with all 48 hours still left.
  index.PurgedAt = kReceived;
  EXPECT_FALSE(index.Visible(kReceived));
  EXPECT_EQ(Index().Remaining(kReceived), 0ns);
}

TEST(IndexTest, OwnerRealms) {
  Index owned;
  owned.OwnerRealm = "realm-a";
  Index ownerless;
  EXPECT_TRUE(owned.OwnedBy("realm-a"));
  EXPECT_FALSE(owned.OwnedBy("realm-b"));
  EXPECT_TRUE(owned.OwnedBy(""));
  // An entry without an owner is no realm's: only the operator sees it.
  EXPECT_FALSE(ownerless.OwnedBy("realm-a"));
  EXPECT_TRUE(ownerless.OwnedBy(""));
}

TEST(IndexTest, ParseRefusesIncompleteRecords) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"upload_id":"u","original_name":"n","received_at":"2027-01-15T08:00:00Z","x":1})", true},
      {R"({"original_name":"n","received_at":"2027-01-15T08:00:00Z"})", false},
      {R"({"upload_id":"u","received_at":"2027-01-15T08:00:00Z"})", false},
      {R"({"upload_id":"u","original_name":"n"})", false},
      {R"({"upload_id":"u","original_name":"n","received_at":"0001-01-01T00:00:00Z"})", false},
      {"[1]", false},
      {"{", false},
  };
  // The unknown member "x" is tolerated, while a year 1 receipt time is the zero time and counts
  // as missing.
  for (const Case& c : cases) EXPECT_EQ(bool(parseIndex(c.text)), c.ok) << c.text;
}

TEST(IndexTest, Names) {
  EXPECT_TRUE(indexTempName(".index-0123456789abcdef.tmp"));
  // Nothing stands between prefix and suffix here, and "zz" below is not hexadecimal.
  EXPECT_FALSE(indexTempName(".index-.tmp"));
  EXPECT_FALSE(indexTempName(".index-zz.tmp"));
  EXPECT_FALSE(indexTempName("index.json"));
  EXPECT_TRUE(sanitizeRel("drop-x/2027-01-15/u"));
  EXPECT_FALSE(sanitizeRel(""));
  EXPECT_FALSE(sanitizeRel("/abs"));
  EXPECT_FALSE(sanitizeRel("a/../b"));
}

}  // namespace
}  // namespace torvex::uploadworker
