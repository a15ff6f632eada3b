/*
 * Checks ParseMediaType against a table of accepted texts with their expected type and parameters,
 * and a list of refused ones. The refusals are matched by error identity through ErrMediaType, not
 * by message.
 */
#include "base/media_type.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace torvex::base {
namespace {

TEST(MediaTypeTest, Parses) {
  struct Case {
    std::string_view in;
    std::string type;
    std::map<std::string, std::string> params;
  };
  // The second case shows names lowered while the value "UTF-8" keeps its case; the third has a
  // ";" and an escaped quote inside a quoted value.
  for (const Case& c : std::vector<Case>{
           {"application/json", "application/json", {}},
           {" Application/JSON ; Charset=UTF-8 ", "application/json", {{"charset", "UTF-8"}}},
           {"multipart/form-data; boundary=\"a b;\\\"c\"", "multipart/form-data",
            {{"boundary", "a b;\"c"}}},
           {"text/plain;", "text/plain", {}},
           {"inline", "inline", {}},
       }) {
    Result<MediaType> m = ParseMediaType(c.in);
    ASSERT_TRUE(m) << c.in << ": " << m.error().text();
    EXPECT_EQ(m->type, c.type) << c.in;
    EXPECT_EQ(m->params, c.params) << c.in;
  }
}

TEST(MediaTypeTest, Refuses) {
  for (std::string_view in : {"", " ", "/json", "text/", "text/plain x", "a/b; c", "a/b; =d",
                              "a/b; c=", "a/b; c=\"open", "a/b; c=1; C=2", "a/b/c",
                              "a/b; c=d e", "t\xc5\x82/x"}) {
    Result<MediaType> m = ParseMediaType(in);
    ASSERT_FALSE(m) << in;
    EXPECT_TRUE(m.error().is(ErrMediaType)) << in;
  }
}

}  // namespace
}  // namespace torvex::base
