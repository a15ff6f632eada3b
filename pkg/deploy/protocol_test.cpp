/*
 * Checks the request rules and the answer decoding as plain functions, without a connection. Both
 * tables start from one valid request or answer prefix and vary it row by row, comparing the error
 * text, where an empty text stands for success.
 */
#include "pkg/deploy/protocol.hpp"

#include <gtest/gtest.h>

#include <string>

namespace torvex::deploy {
namespace {

// Valid as it stands; its ids are the ones the decode table's answers repeat.
HelperRequest Request() {
  return HelperRequest{.Schema = "torvex.deploy-helper/v1",
                       .OperationID = "0b5f2c4e-8d7a-4b1e-9c3f-000000000001",
                       .RequestID = "d0d0d0d0-0000-4000-8000-000000000001",
                       .ClientID = "7a1c9e2b-3f4d-4c5a-8b6e-0d1f2a3b4c5d",
                       .Action = "generate_identity"};
}

TEST(HelperRequestTest, ValidateTable) {
  struct Case {
    // A plain function pointer suffices because the lambdas in the table capture nothing.
    void (*change)(HelperRequest&);
    std::string want;
  };
  // Each failing row spoils a single member, so the message shows which check fired. The UUID rows
  // also fix the wrapped cause: "x" gives length 1, an empty id length 0.
  const Case cases[] = {
      {[](HelperRequest&) {}, ""},
      {[](HelperRequest& r) { r.Action = "prove_service_access"; }, ""},
      {[](HelperRequest& r) { r.Schema = "torvex.deploy-helper/v2"; },
       "unsupported helper schema \"torvex.deploy-helper/v2\""},
      {[](HelperRequest& r) { r.OperationID = "x"; },
       "operation_id must be UUID: invalid UUID length: 1"},
      {[](HelperRequest& r) { r.ClientID.clear(); }, "client_id is required"},
      {[](HelperRequest& r) { r.RequestID = ""; },
       "request_id must be UUID: invalid UUID length: 0"},
      {[](HelperRequest& r) { r.Action = "shell"; }, "unsupported helper action \"shell\""},
  };
  for (const Case& c : cases) {
    // A fresh copy for each row keeps one row's change from reaching the next.
    HelperRequest r = Request();
    c.change(r);
    EXPECT_EQ(validate(r).text(), c.want);
  }
}

TEST(HelperResponseTest, DecodeTable) {
  // Stops before the status, so that each row can add its own status and closing brace.
  const std::string head =
      "{\"schema\":\"torvex.deploy-helper/v1\",\"operation_id\":\"0b5f2c4e-8d7a-4b1e-9c3f-"
      "000000000001\",\"request_id\":\"d0d0d0d0-0000-4000-8000-000000000001\"";
  const std::string mismatch = "helper response does not match request";
  struct Case {
    std::string name;
    std::string output;
    std::string want;  // empty: accepted; "*...": the error's start
  };
  // A null identity and an empty error count as absent and are accepted. The "other operation" row
  // differs from the request in the last digit of one id. For "status error" the whole text is
  // compared, which shows that "disk full" does not reach the caller.
  const Case cases[] = {
      {"ok with identity",
       head + ",\"status\":\"ok\",\"identity\":{\"public_key\":\"k\",\"fingerprint\":\"f\"}}\n",
       ""},
      {"ok with null identity", head + ",\"status\":\"ok\",\"identity\":null,\"error\":\"\"}", ""},
      {"status error", head + ",\"status\":\"error\",\"error\":\"disk full\"}", mismatch},
      {"ok with an error text", head + ",\"status\":\"ok\",\"error\":\"x\"}", mismatch},
      {"other operation",
       "{\"schema\":\"torvex.deploy-helper/v1\",\"operation_id\":\"0b5f2c4e-8d7a-4b1e-9c3f-"
       "000000000002\",\"request_id\":\"d0d0d0d0-0000-4000-8000-000000000001\",\"status\":\"ok\"}",
       mismatch},
      {"other schema",
       "{\"schema\":\"torvex.deploy-helper/v2\",\"operation_id\":\"0b5f2c4e-8d7a-4b1e-9c3f-"
       "000000000001\",\"request_id\":\"d0d0d0d0-0000-4000-8000-000000000001\",\"status\":\"ok\"}",
       mismatch},
      {"unknown member", head + ",\"status\":\"ok\",\"client_id\":\"x\"}", "*"},
      {"second value", head + ",\"status\":\"ok\"} {}", "helper response contains trailing JSON"},
      {"empty", "", "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<HelperResponse> got = decodeHelperResponse(c.output, Request());
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().text();
    } else if (c.want.front() == '*') {
      ASSERT_FALSE(got);
      // Keeps decoding failures apart from mismatches: an unknown member or empty output must fail
      // in the parser, whose wording is left open by the bare "*".
      EXPECT_NE(got.error().text(), mismatch);
      EXPECT_TRUE(got.error().text().starts_with(c.want.substr(1))) << got.error().text();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
}

}  // namespace
}  // namespace torvex::deploy
