/*
 * Tests the preparation payload and its result, starting from two valid records that the helpers
 * below build afresh on each call. Table rows change them and name the error text expected, empty
 * for success. Rows that break two rules at once pin down the order of the checks.
 */
#include "pkg/control/v1/passport_replacement.hpp"

#include <gtest/gtest.h>

#include "pkg/control/v1/family_testing.hpp"
#include "pkg/control/v1/messages.hpp"

namespace torvex::control::v1::family_testing {
namespace {

PreparePassportReplacementPayload preparation() {
  // The values follow the order of the members, with passport_id before instance_uid. Both are
  // UUIDs, so swapping them would still pass every check.
  return {"5f0c1f3e-2b7a-4c1d-9e8f-0a1b2c3d4e5f",
          "docs/plan.odt",
          "opaquelocktoken:1f2e3d4c-5b6a-4798-8a7b-6c5d4e3f2a1b",
          "4b5c6d7e-8f90-4a1b-9c2d-3e4f5a6b7c8d",
          "d1e2f3a4-b5c6-4d7e-8f90-a1b2c3d4e5f6",
          "renew"};
}

PreparePassportReplacementResult prepared() {
  return {"5f0c1f3e-2b7a-4c1d-9e8f-0a1b2c3d4e5f", "docs/plan.odt",
          "opaquelocktoken:1f2e3d4c-5b6a-4798-8a7b-6c5d4e3f2a1b", "prepared"};
}

TEST(PassportReplacementRecords, RoundTrip) {
  // Default records fail validation but can still be encoded. The text shows that every member is
  // written even when empty, and in which order.
  EXPECT_EQ(Encode(PreparePassportReplacementPayload{}),
            R"({"repo_id":"","path":"","observed_lock_id":"","passport_id":"",)"
            R"("instance_uid":"","mode":""})");
  EXPECT_EQ(Encode(PreparePassportReplacementResult{}),
            R"({"repo_id":"","path":"","observed_lock_id":"","state":""})");
  ExpectTicketRoundTrip(kPreparePassportReplacement, Encode(preparation()));
  ExpectSuccessRoundTrip(kPreparePassportReplacement, prepared());
}

TEST(PassportReplacementTickets, Payload) {
  using P = PreparePassportReplacementPayload;
  // The one-letter ids give length 1 in the message, and each names its own member, which shows
  // that the three id checks are not mixed up.
  ExpectPayloads<P>(
      kPreparePassportReplacement, preparation(),
      {
          {"renew", [](P&) {}, ""},
          {"migrate", [](P& p) { p.mode = "migrate"; }, ""},
          {"Renew", [](P& p) { p.mode = "Renew"; },
           "passport replacement mode must be renew or migrate"},
          {"no mode", [](P& p) { p.mode.clear(); },
           "passport replacement mode must be renew or migrate"},
          {"bad repo", [](P& p) { p.repo_id = "r"; },
           "repo_id must be UUID: invalid UUID length: 1"},
          {"bad passport", [](P& p) { p.passport_id = "p"; },
           "passport_id must be UUID: invalid UUID length: 1"},
          {"bad instance", [](P& p) { p.instance_uid = "i"; },
           "instance_uid must be UUID: invalid UUID length: 1"},
          {"bad path", [](P& p) { p.path = " docs/plan.odt"; },
           "lock release path is not a canonical repository-relative path"},
          {"bad lock id", [](P& p) { p.observed_lock_id = "a\nb"; }, "observed_lock_id is invalid"},
          // Identifiers, then the path, the lock id and the mode.
          {"bad path and mode",
           [](P& p) {
             // Both values are bad. The path is reported because the mode is tested last.
             p.path = "/a";
             p.mode = "x";
           },
           "lock release path is not a canonical repository-relative path"},
          {"bad lock id and mode",
           [](P& p) {
             // An empty lock id counts as invalid, not as absent, and it too is reported ahead of
             // the mode.
             p.observed_lock_id.clear();
             p.mode = "x";
           },
           "observed_lock_id is invalid"},
      });
  // Most members are missing here, but the unknown one is reported: the decoder refuses it before
  // Validate can miss the ids.
  EXPECT_EQ(PayloadError(kPreparePassportReplacement, R"({"mode":"renew","force":true})"),
            R"(json: unknown field "force")");
  EXPECT_EQ(PayloadError(kPreparePassportReplacement, ""), "payload is required");
}

TEST(PassportReplacementResults, Result) {
  using R = PreparePassportReplacementResult;
  // "armed" is a valid state for an acquisition result but not for this one, so states are not
  // shared between types.
  ExpectResults<R>(
      kPreparePassportReplacement, prepared(),
      {
          {"prepared", [](R&) {}, ""},
          {"other state", [](R& r) { r.state = "armed"; },
           "passport preparation is not a reservation"},
          {"bad repo", [](R& r) { r.repo_id.clear(); },
           "repo_id must be UUID: invalid UUID length: 0"},
          {"bad path", [](R& r) { r.path = "a\\b"; },
           "lock release path is not a canonical repository-relative path"},
          {"bad lock id", [](R& r) { r.observed_lock_id = " x"; }, "observed_lock_id is invalid"},
      });
  // The message names no field, unlike those for a wrong member, because the outermost value
  // itself is of the wrong kind.
  EXPECT_EQ(ResultError(kPreparePassportReplacement, "[]"),
            "json: cannot unmarshal array into value of type object");
}

}  // namespace
}  // namespace torvex::control::v1::family_testing
