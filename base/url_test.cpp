#include "base/url.hpp"

#include <gtest/gtest.h>

namespace torvex::base {
namespace {

TEST(URLTest, SplitsAuthorityAndQuery) {
  Result<URLParts> u = ParseURL("https://user@Host.example:8443/a%20b?x=1&y=%C5%82#f");
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->authority, "user@Host.example:8443");
  EXPECT_EQ(u->hostname, "Host.example");
  EXPECT_TRUE(u->has_port);
  EXPECT_EQ(u->path, "/a b");
  EXPECT_EQ(u->raw_query, "x=1&y=%C5%82");
  EXPECT_TRUE(u->has_fragment);
  EXPECT_FALSE(ParseURL("https://h/%zz"));
  EXPECT_FALSE(ParseURL("https://h/\n"));
}

TEST(URLTest, QueryRoundTrip) {
  Result<std::map<std::string, std::vector<std::string>>> q = ParseQuery("b=2&a=x+y&b=1&&c");
  ASSERT_TRUE(q) << q.error().text();
  EXPECT_EQ(EncodeQuery(*q), "a=x+y&b=2&b=1&c=");
  EXPECT_EQ(EncodeQuery({{"invite", {"a/b c&ł"}}}), "invite=a%2Fb+c%26%C5%82");
  EXPECT_FALSE(ParseQuery("a=%4"));
}

}  // namespace
}  // namespace torvex::base
