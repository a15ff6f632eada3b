#include "pkg/shout/shout.hpp"

#include <gtest/gtest.h>

namespace torvex::shout {
namespace {

TEST(Parse, MarkerAtTheStartOfTheTrimmedMessage) {
  struct Case {
    std::string message;
    std::optional<std::string> notice;
  };
  const Case cases[] = {
      {"[!shout@#!] Nowa wersja", "Nowa wersja"},
      {"  \n[!shout@#!]   word  \n", "word"},
      {"[!shout@#!]line one\nline two\n", "line one\nline two"},
      {"\u00a0[!shout@#!]\u3000zażółć\u2029", "zażółć"},  // Unicode white space too
      {"[!shout@#!]", std::nullopt},
      {"  [!shout@#!] \t\n ", std::nullopt},
      {"fix: [!shout@#!] not at the start", std::nullopt},
      {"[!SHOUT@#!] case matters", std::nullopt},
      {"[!shout@#] missing bracket", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(Parse(c.message), c.notice) << c.message;
}

}  // namespace
}  // namespace torvex::shout
