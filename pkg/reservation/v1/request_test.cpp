/*
 * Runs ParseRequest over a table of request texts and compares a refusal with its exact error
 * text. The cases cover the three schemas, the v2 server selector with its empty repository id,
 * the two storage selectors, and the strict decoding around them. Each case has a name, which
 * SCOPED_TRACE attaches to a failure.
 */
#include "pkg/reservation/v1/request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace torvex::reservation::v1 {
namespace {

struct RequestCase {
  const char* name;
  std::string input;
  std::string error;  // empty: accepted
};

TEST(ParseRequest, Table) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  // Rules meet in some rows, so the order of checks shows. A v3 request with an empty id and the
  // capacity flag fails on the capacity selector, not on the id. The v4 row sets no storage flag;
  // with one it would get that flag's error ahead of the schema mismatch. UUIDs pass in upper case
  // here, and white space after the value is allowed while a second value is not.
  const RequestCase cases[] = {
      {"v1 repository", R"({"schema":"torvex.reservation/v1","repo_id":")" + id + "\"}", ""},
      {"upper-case UUID on v1", R"({"schema":"torvex.reservation/v1","repo_id":")" + upper + "\"}",
       ""},
      {"trailing white space", R"({"schema":"torvex.reservation/v3","repo_id":")" + id + "\"} \n\t",
       ""},
      {"second value", R"({"schema":"torvex.reservation/v3","repo_id":")" + id + "\"}{}",
       "reservation protocol: unexpected data after the JSON value"},
      {"stray characters", R"({"schema":"torvex.reservation/v3","repo_id":")" + id + "\"} x",
       "reservation protocol: unexpected data after the JSON value"},
      {"server selector with capacity",
       R"({"include_storage_capacity":true,"schema":"torvex.reservation/v2","repo_id":""})", ""},
      {"capacity on v3 selector",
       R"({"include_storage_capacity":true,"schema":"torvex.reservation/v3","repo_id":""})",
       "storage capacity requires the authenticated server selector"},
      {"capacity with repository",
       R"({"include_storage_capacity":true,"schema":"torvex.reservation/v2","repo_id":")" + id +
           "\"}",
       "storage capacity requires the authenticated server selector"},
      {"write on v1",
       R"({"include_storage_write":true,"schema":"torvex.reservation/v1","repo_id":")" + id + "\"}",
       "storage write selector requires a v2/v3 repository"},
      {"write on server selector",
       R"({"include_storage_write":true,"schema":"torvex.reservation/v2","repo_id":""})",
       "storage write selector requires a v2/v3 repository"},
      {"write on v3 repository",
       R"({"include_storage_write":true,"schema":"torvex.reservation/v3","repo_id":")" + id + "\"}",
       ""},
      {"other schema", R"({"schema":"torvex.reservation/v4","repo_id":")" + id + "\"}",
       "reservation request schema mismatch"},
      {"v1 empty id", R"({"schema":"torvex.reservation/v1","repo_id":""})",
       "reservation request repo id must be a UUID"},
      {"v3 empty id", R"({"schema":"torvex.reservation/v3"})",
       "reservation request repo id must be a UUID"},
      {"v2 not a UUID", R"({"schema":"torvex.reservation/v2","repo_id":"abc"})",
       "reservation request repo id must be a UUID"},
      {"unknown member", R"({"schema":"torvex.reservation/v1","repo_id":")" + id + R"(","x":1})",
       "json: unknown field \"x\""},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Request> got = ParseRequest(c.input);
    if (c.error.empty()) {
      // The error text is streamed only when the check fails, so it is not read from an accepted
      // request.
      EXPECT_TRUE(got.has_value()) << got.error().text();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace torvex::reservation::v1
