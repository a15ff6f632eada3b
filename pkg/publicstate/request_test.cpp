/*
 * Feeds ParseRequest a table of request texts assembled by small string helpers and compares the
 * outcome with a second column. An empty expectation means the text must parse, "?" means it must
 * fail with any message, and other text is the exact error. A last check, outside the table, sits
 * right on the size limit.
 */
#include "pkg/publicstate/request.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace torvex::publicstate {
namespace {

const std::string kChannel = "cccccccc-0000-4000-8000-000000000001";

std::string Known(int n, const std::string& version = std::string(64, 'a')) {
  std::string known = R"(,"known":{)";
  for (int i = 0; i < n; ++i) {
    // The fixed part has 24 characters and the padded number 12, so an id takes 36 bytes plus the
    // terminating zero.
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    known += (i ? "," : "") + std::string("\"") + id + "\":\"" + version + "\"";
  }
  return known + "}";
}

// The members must bring their own leading comma, as Known's result does; an empty string gives a
// request with the schema alone.
std::string Req(const std::string& members) {
  return R"({"schema":"torvex.public-links-state/v1")" + members + "}";
}

TEST(ParseRequest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {Req(""), ""},
      {Req("") + " \n\t", ""},
      {Req(R"(,"known":{})"), ""},
      {Req(R"(,"known":{")" + kChannel + R"(":")" + std::string(64, 'A') + "\"}"), ""},
      {Req(Known(4096)), ""},
      {Req(Known(4097)), "invalid public link state request"},
      {Req("") + "{}", "trailing public link state data"},
      {Req("") + " x", "trailing public link state data"},
      {R"({"schema":"torvex.public-links-state/v2"})", "invalid public link state request"},
      {R"({})", "invalid public link state request"},
      {Req(R"(,"known":{"CCCCCCCC-0000-4000-8000-000000000001":")" + std::string(64, 'a') +
           "\"}"),
       "invalid public link state request"},
      {Req(R"(,"known":{"{cccccccc-0000-4000-8000-000000000001}":")" + std::string(64, 'a') +
           "\"}"),
       "invalid public link state request"},
      {Req(R"(,"known":{")" + kChannel + R"(":")" + std::string(63, 'a') + "\"}"),
       "invalid public link state request"},
      {Req(R"(,"known":{")" + kChannel + R"(":")" + std::string(63, 'a') + "g\"}"),
       "invalid public link state request"},
      {Req(R"(,"extra":1)"), "?"},
      {"[]", "?"},
      {"", "?"},
      {std::string(1048577, ' '), "public link state size limit"},
  };
  for (const auto& [text, want] : cases) {
    // One case is over a megabyte of blanks, so the trace shows only a prefix.
    SCOPED_TRACE(text.substr(0, 120));
    base::Result<Request> got = ParseRequest(text);
    if (want.empty()) {
      EXPECT_TRUE(got) << got.error().text();
    } else if (want == "?") {
      // The decoder's own message.
      EXPECT_FALSE(got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), want);
    }
  }
  // 1 MiB of request is read whole.
  std::string padded = Req("");
  // The padding brings the text to exactly kMaxRequestBytes; the table's 1048577 blanks are one
  // byte over.
  padded += std::string(1048576 - padded.size(), ' ');
  EXPECT_TRUE(ParseRequest(padded));
}

}  // namespace
}  // namespace torvex::publicstate
