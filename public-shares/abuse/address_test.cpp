/*
 * Checks by example that parsing folds the spellings of an address into one printed form, that
 * zones, prefix lengths, brackets and trailing blanks are refused, and that splitting hands back
 * the bare host. Each test calls the functions directly and shares no state.
 */
#include "public-shares/abuse/address.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace torvex::publicshares::abuse {
namespace {

TEST(AddressTest, ParsesAndPrints) {
  struct Case {
    std::string in, text;
  };
  // Two zero runs of equal length in the fourth case shorten the first, a lone zero group stays
  // written out in the fifth, and ::102:304 stays IPv6 because only the ffff prefix folds into
  // IPv4.
  for (const Case& c : std::vector<Case>{
           {"192.0.2.7", "192.0.2.7"},
           {"::ffff:192.0.2.7", "192.0.2.7"},
           {"::FFFF:c000:0207", "192.0.2.7"},
           {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
           {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
           {"::", "::"},
           {"::1", "::1"},
           {"::102:304", "::102:304"},
           {"fe80::1:0:0", "fe80::1:0:0"},
       }) {
    std::optional<Address> a = ParseAddress(c.in);
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->text(), c.text) << c.in;
  }
  for (std::string in : {"", "10.0.0.0/8", "fe80::1%eth0", "01.2.3.4", "host", "1.2.3",
                         "1.2.3.4 ", "[::1]"}) {
    EXPECT_FALSE(ParseAddress(in)) << in;
  }
}

TEST(AddressTest, Kinds) {
  EXPECT_TRUE(ParseAddress("0.0.0.0")->unspecified());
  EXPECT_TRUE(ParseAddress("::")->unspecified());
  EXPECT_TRUE(ParseAddress("224.0.0.1")->multicast());
  EXPECT_TRUE(ParseAddress("ff02::1")->multicast());
  EXPECT_FALSE(ParseAddress("192.0.2.1")->multicast());
  EXPECT_FALSE(ParseAddress("::1")->unspecified());
}

TEST(AddressTest, SplitsHost) {
  EXPECT_EQ(SplitHost("192.0.2.7:80"), "192.0.2.7");
  EXPECT_EQ(SplitHost("[2001:db8::1]:80"), "2001:db8::1");
  EXPECT_EQ(SplitHost("host:"), "host");
  EXPECT_FALSE(SplitHost("2001:db8::1"));
  EXPECT_FALSE(SplitHost("192.0.2.7"));
  EXPECT_FALSE(SplitHost("[::1]"));
}

}  // namespace
}  // namespace torvex::publicshares::abuse
