#include "base/content_disposition.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvex::base {
namespace {

TEST(ContentDispositionTest, Forms) {
  struct Case {
    std::string name;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Raport.pdf", "attachment; filename=Raport.pdf"},
      {"docs/My file.txt", "attachment; filename=\"docs/My file.txt\""},
      {"a\"b\\c", "attachment; filename=\"a\\\"b\\\\c\""},
      {"tab\there", "attachment; filename=\"tab\there\""},
      {"", "attachment; filename=\"\""},
      {"zażółć gęślą.txt", "attachment; filename*=utf-8''za%C5%BC%C3%B3%C5%82%C4%87%20g%C4%99%C5%9Bl%C4%85.txt"},
      {"a\nb", "attachment; filename*=utf-8''a%0Ab"},
      {"ü'*%.x", "attachment; filename*=utf-8''%C3%BC%27%2A%25.x"},
  };
  for (const Case& c : cases) EXPECT_EQ(ContentDisposition("attachment", c.name), c.want) << c.name;
}

}  // namespace
}  // namespace torvex::base
