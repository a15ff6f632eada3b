/*
 * Tests the lock release family through whole envelopes: a record is encoded, wrapped in a ticket
 * or result whose other fields are valid, and validated, and the exact error text is compared.
 * Table rows change a copy of a valid record, which comes from request() for tickets and from the
 * lock_release_result.json fixture for results. An empty expected text means that the record must
 * pass.
 */
#include "pkg/control/v1/lock_release.hpp"

#include <gtest/gtest.h>

#include "pkg/control/v1/family_testing.hpp"
#include "pkg/control/v1/messages.hpp"

namespace torvex::control::v1::family_testing {
namespace {

constexpr std::string_view kRepo = "5f0c1f3e-2b7a-4c1d-9e8f-0a1b2c3d4e5f";

// Base record for the request table. Its values must satisfy all the request rules, because a row
// that breaks one field expects that field's message and would otherwise see another.
RequestLockReleasePayload request() {
  return {std::string(kRepo), "docs/plan.odt",
          "opaquelocktoken:1f2e3d4c-5b6a-4798-8a7b-6c5d4e3f2a1b"};
}

TEST(LockReleaseRecords, RoundTrip) {
  const auto result = Load<LockReleaseResult>("lock_release_result.json");
  // Compact keeps the member order of the fixture, so this fails when json_members() loses a
  // member or changes the order.
  EXPECT_EQ(Encode(result), Compact(Fixture("lock_release_result.json")));
  EXPECT_EQ(Encode(request()),
            R"({"repo_id":"5f0c1f3e-2b7a-4c1d-9e8f-0a1b2c3d4e5f","path":"docs/plan.odt",)"
            R"("observed_lock_id":"opaquelocktoken:1f2e3d4c-5b6a-4798-8a7b-6c5d4e3f2a1b"})");
  // An empty request_id is still written out, not left off.
  EXPECT_EQ(Encode(DecideLockReleasePayload{}), R"({"request_id":""})");
  // The three types share one success record, so the same fixture must pass under each of them.
  for (std::string_view type : {kRequestLockRelease, kAcceptLockRelease, kDismissLockRelease}) {
    ExpectSuccessRoundTrip(type, result);
  }
  // ParseTicket validates as well as decodes, so the payloads used here must satisfy the type's
  // rules.
  ExpectTicketRoundTrip(kRequestLockRelease, Encode(request()));
  ExpectTicketRoundTrip(kAcceptLockRelease,
                        R"({"request_id":"3e4f5a6b-7c8d-4e9f-a0b1-c2d3e4f5a6b7"})");
  ExpectTicketRoundTrip(kDismissLockRelease,
                        R"({"request_id":"3e4f5a6b-7c8d-4e9f-a0b1-c2d3e4f5a6b7"})");
}

TEST(LockReleaseTickets, RequestPayload) {
  using P = RequestLockReleasePayload;
  // The length rows sit on both sides of the limit: a path of 4096 bytes passes and one of 4097
  // fails. The blank row appends to a valid lock id, so the trailing blank alone causes the error.
  ExpectPayloads<P>(
      kRequestLockRelease, request(),
      {
          {"valid", [](P&) {}, ""},
          {"bad repo", [](P& p) { p.repo_id = "repo"; },
           "REQUEST_LOCK_RELEASE payload.repo_id must be UUID: invalid UUID length: 4"},
          {"absolute path", [](P& p) { p.path = "/docs/plan.odt"; },
           "lock release path is not a canonical repository-relative path"},
          {"relative segment", [](P& p) { p.path = "docs/../plan.odt"; },
           "lock release path contains a relative segment"},
          {"path too long", [](P& p) { p.path = std::string(4097, 'a'); },
           "lock release path is too long or contains a line break"},
          {"path of 4096 bytes", [](P& p) { p.path = std::string(4096, 'a'); }, ""},
          {"lock id ends in a blank", [](P& p) { p.observed_lock_id += " "; },
           "observed_lock_id is invalid"},
          {"no lock id", [](P& p) { p.observed_lock_id.clear(); }, "observed_lock_id is invalid"},
          // The rules run in order: the repository first.
          {"everything wrong",
           [](P& p) {
             p.repo_id.clear();
             p.path.clear();
             p.observed_lock_id.clear();
           },
           "REQUEST_LOCK_RELEASE payload.repo_id must be UUID: invalid UUID length: 0"},
      });
  // An empty payload fails in decoding, so the message has the payload prefix and names no field.
  EXPECT_EQ(PayloadError(kRequestLockRelease, ""),
            "REQUEST_LOCK_RELEASE payload: payload is required");
  // The unknown member stops the decode, so the absent repo_id is not reported.
  EXPECT_EQ(PayloadError(kRequestLockRelease, R"({"repo":""})"),
            R"(REQUEST_LOCK_RELEASE payload: json: unknown field "repo")");
}

TEST(LockReleaseTickets, DecisionPayloads) {
  for (std::string_view type : {kAcceptLockRelease, kDismissLockRelease}) {
    // The "unknown member" row also has a request_id that is no UUID. Decoding fails before the
    // UUID rule runs, so only the unknown field is expected in the message.
    const RawCase cases[] = {
        {"valid", type, R"({"request_id":"3e4f5a6b-7c8d-4e9f-a0b1-c2d3e4f5a6b7"})", ""},
        {"bad id", type, R"({"request_id":"3e4f5a6b"})",
         "lock release decision payload.request_id must be UUID: invalid UUID length: 8"},
        {"unknown member", type, R"({"request_id":"x","reason":"no"})",
         R"(lock release decision payload: json: unknown field "reason")"},
        {"empty", type, "", "lock release decision payload: payload is required"},
    };
    for (const RawCase& c : cases)
      EXPECT_EQ(PayloadError(c.type, c.json), c.want) << type << ": " << c.name;
  }
}

// Three types times six states gives 18 results. The state is not tied to the ticket type, so a
// dismissal may answer with "accepted".
TEST(LockReleaseResults, EveryStateAfterEveryType) {
  const auto valid = Load<LockReleaseResult>("lock_release_result.json");
  for (std::string_view type : {kRequestLockRelease, kAcceptLockRelease, kDismissLockRelease}) {
    for (std::string_view state :
         {"pending", "accepted", "dismissed", "expired", "stale", "lock_gone"}) {
      LockReleaseResult r = valid;
      r.state = state;
      EXPECT_EQ(ResultError(type, Encode(r)), "") << type << " " << state;
    }
  }
}

TEST(LockReleaseResults, Rules) {
  using R = LockReleaseResult;
  // One type is enough here, since the three lock release types share one result check. The lock
  // id limit is tried at 2048 bytes, which pass, and at 2049, which fail. The offset row shows
  // that a fraction and a zone other than Z are accepted. The two expiry errors are built from
  // what ParseRFC3339 itself returns, so the rows fix the prefix but not the parser's wording.
  ExpectResults<R>(
      kAcceptLockRelease, Load<R>("lock_release_result.json"),
      {
          {"fixture", [](R&) {}, ""},
          {"bad request id", [](R& r) { r.request_id = "r"; },
           "lock release result.request_id must be UUID: invalid UUID length: 1"},
          {"bad repo id", [](R& r) { r.repo_id = "r"; },
           "lock release result.repo_id must be UUID: invalid UUID length: 1"},
          {"path with a line break", [](R& r) { r.path = "docs/a\nb"; },
           "lock release path is too long or contains a line break"},
          {"trailing slash", [](R& r) { r.path = "docs/"; },
           "lock release path contains a relative segment"},
          {"bad lock id", [](R& r) { r.observed_lock_id = std::string(2049, 'x'); },
           "observed_lock_id is invalid"},
          {"lock id of 2048 bytes", [](R& r) { r.observed_lock_id = std::string(2048, 'x'); }, ""},
          {"state released", [](R& r) { r.state = "released"; },
           "lock release result state is invalid"},
          {"state in capitals", [](R& r) { r.state = "Pending"; },
           "lock release result state is invalid"},
          {"expiry with an offset", [](R& r) { r.expires_at = "2024-05-02T12:00:00.25+02:00"; },
           ""},
          {"expiry without zone", [](R& r) { r.expires_at = "2024-05-02T10:00:00"; },
           "invalid lock release result expiry: " +
               base::ParseRFC3339("2024-05-02T10:00:00").error().text()},
          {"no expiry", [](R& r) { r.expires_at.clear(); },
           "invalid lock release result expiry: " + base::ParseRFC3339("").error().text()},
      });
  // A result with the ok status needs a payload; an empty one is refused while decoding, before
  // any field rule.
  EXPECT_EQ(ResultError(kDismissLockRelease, ""), "lock release result: payload is required");
}

}  // namespace
}  // namespace torvex::control::v1::family_testing
