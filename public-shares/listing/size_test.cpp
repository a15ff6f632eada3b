/*
 * Pins the exact texts of single sizes and of sums, with values at unit boundaries, on exact
 * halves and at the top of the 64-bit range.
 */
#include "public-shares/listing/size.hpp"

#include <gtest/gtest.h>

namespace torvex::publicshares::listing {
namespace {

TEST(ListingSize, Texts) {
  constexpr std::uint64_t KiB = 1024, MiB = KiB * KiB, TiB = MiB * MiB;
  struct Case {
    std::uint64_t bytes;
    const char* want;
  };
  // Unit and decimal are chosen before rounding: 10239 bytes is below 10 KB, so 102390 / 1024 =
  // 99.99 rounds to 100 tenths and prints "10.0 KB". For the same reason MiB - 24 stays in KB as
  // 1024.
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {10 * KiB, "10 KB"},
      {10 * KiB - 1, "10.0 KB"},
      {MiB - 24, "1024 KB"},
      {MiB, "1.0 MB"},
      {5 * MiB + MiB / 4, "5.2 MB"},                 // 5.25: the half goes to 2
      {5 * MiB + 3 * MiB / 4 + MiB / 20, "5.8 MB"},  // 5.8: plain rounding
      {10 * MiB + MiB / 2, "10 MB"},                 // 10.5 to 10
      {11 * MiB + MiB / 2, "12 MB"},                 // 11.5 to 12
      {25 * KiB + KiB / 2, "26 KB"},                 // 25.5 to 26
      {26 * KiB + KiB / 2, "26 KB"},                 // 26.5 to 26
      {2 * TiB * KiB, "2048 TB"},
      {UINT64_MAX, "16777216 TB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatListingSize(c.bytes), c.want) << c.bytes;
  }
}

TEST(ListingSize, Total) {
  using Objects = std::vector<channel::PublicObject>;
  const auto object = [](std::optional<std::int64_t> size) {
    return channel::PublicObject{"abcdefghij012345", "a", size};
  };
  EXPECT_EQ(formatListingTotalSize({}), "0 B");
  EXPECT_EQ(formatListingTotalSize(Objects{object(1024), object(512)}), "1.5 KB");
  EXPECT_EQ(formatListingTotalSize(Objects{object(1024), object(std::nullopt), object(512)}),
            "co najmniej 1.5 KB");
  EXPECT_EQ(formatListingTotalSize(Objects{object(std::nullopt), object(std::nullopt)}),
            "rozmiar nieznany");
  EXPECT_EQ(formatListingTotalSize(Objects{object(0)}), "0 B");
  // The first two add up to 2^64 - 2, so 2 more would wrap to 0; the sum is held at the 64-bit
  // maximum instead.
  EXPECT_EQ(formatListingTotalSize(Objects{object(INT64_MAX), object(INT64_MAX), object(2)}),
            "16777216 TB");
}

}  // namespace
}  // namespace torvex::publicshares::listing
