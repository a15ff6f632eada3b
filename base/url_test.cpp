/*
 * Checks URL splitting, query parsing and encoding, and the path and query escapes against exact
 * expected text, with malformed input expected to give a false Result.
 */
#include "base/url.hpp"

#include <gtest/gtest.h>

namespace torvex::base {
namespace {

TEST(URLTest, SplitsAuthorityAndQuery) {
  // The host keeps its capital letter and path arrives decoded, while raw_query keeps its escapes.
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
  // The empty pair in "&&" disappears and the bare c gains an empty value. Names come back sorted,
  // yet b keeps 2 before 1.
  Result<std::map<std::string, std::vector<std::string>>> q = ParseQuery("b=2&a=x+y&b=1&&c");
  ASSERT_TRUE(q) << q.error().text();
  EXPECT_EQ(EncodeQuery(*q), "a=x+y&b=2&b=1&c=");
  EXPECT_EQ(EncodeQuery({{"invite", {"a/b c&ł"}}}), "invite=a%2Fb+c%26%C5%82");
  EXPECT_FALSE(ParseQuery("a=%4"));
}

TEST(URLTest, Escapes) {
  using namespace std::literals;
  struct Case {
    std::string_view in, path, query;
  };
  for (const Case& c : std::vector<Case>{
           {"", "", ""},
           {"abc-_.~XYZ09", "abc-_.~XYZ09", "abc-_.~XYZ09"},
           {"a b", "a%20b", "a+b"},
           {"a/b;c,d?e", "a%2Fb%3Bc%2Cd%3Fe", "a%2Fb%3Bc%2Cd%3Fe"},
           {"$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40"},
           {"%#\n", "%25%23%0A", "%25%23%0A"},
           {"\xc5\x82\x7f\x00"sv, "%C5%82%7F%00", "%C5%82%7F%00"},
       }) {
    // Built with an explicit length because the last case ends in a NUL byte.
    const std::string in(c.in.data(), c.in.size());
    EXPECT_EQ(PathEscape(in), c.path) << in;
    EXPECT_EQ(QueryEscape(in), c.query) << in;
  }
}

TEST(URLTest, PathUnescape) {
  // The length 6 keeps the final NUL, which a plain literal conversion would cut off.
  EXPECT_EQ(*PathUnescape("a%2Fb+c%00"), std::string("a/b+c\0", 6));
  EXPECT_EQ(*PathUnescape(PathEscape("x y/%\\")), "x y/%\\");
  for (const char* bad : {"%", "%4", "%zz", "a%g1"}) {
    EXPECT_FALSE(PathUnescape(bad)) << bad;
  }
}

}  // namespace
}  // namespace torvex::base
