/*
 * Exercises the cancellation records at three depths: as JSON text, inside a ticket or result, and
 * by direct calls to the validators. The payload comes from a fixture holding a complete
 * preparation ticket, and table rows then spoil one or two members of it. Expected errors are full
 * texts, so the tests also fix the order of checks whenever a row breaks more than one rule.
 */
#include "pkg/control/v1/passport_cancellation.hpp"

#include <gtest/gtest.h>

#include "pkg/control/v1/family_testing.hpp"
#include "pkg/control/v1/messages.hpp"

namespace torvex::control::v1::family_testing {
namespace {

using P = CancelPassportPreparationPayload;

TEST(PassportCancellationRecords, RoundTrip) {
  const P payload = Load<P>("lock_release_cancel_payload.json");
  // The comparison is of text, not of records, so the order of the members counts as well as their
  // values.
  EXPECT_EQ(Encode(payload), Compact(Fixture("lock_release_cancel_payload.json")));
  ExpectTicketRoundTrip(kCancelPassportPreparation, Encode(payload));
  ExpectSuccessRoundTrip(
      kCancelPassportPreparation,
      CancelPassportPreparationResult{"9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d",
                                      "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d", "canceled"});
}

TEST(PassportCancellationTickets, Payload) {
  // A row holds a name, a change to the valid payload and the error text expected, where an empty
  // text means acceptance. The rows keep the order of the checks: actor and operation, type, then
  // the embedded ticket itself.
  ExpectPayloads<P>(
      kCancelPassportPreparation, Load<P>("lock_release_cancel_payload.json"),
      {
          {"valid", [](P&) {}, ""},
          {"same operation", [](P& p) { p.preparation.operation_id = kOperation; },
           "cancellation actor or operation mismatch"},
          {"another client", [](P& p) { p.preparation.client_id = "client-8"; },
           "cancellation actor or operation mismatch"},
          // Compared exactly: another spelling of the same id is another
          // operation, and blanks make another client.
          {"same operation in capitals",
           [](P& p) { p.preparation.operation_id = "0B3C6C1E-8F0A-4D7E-9A57-2F1F6F0F3A11"; }, ""},
          {"client with a blank", [](P& p) { p.preparation.client_id += " "; },
           "cancellation actor or operation mismatch"},
          {"not a preparation", [](P& p) { p.preparation.type = kRequestLockRelease; },
           "cancellation requires an original preparation"},
          // The actor is checked before the type.
          {"another client's lock release",
           [](P& p) {
             // Either change alone fails, but with different texts. With both in place, the text
             // below can come out only if the client is compared first.
             p.preparation.type = kRequestLockRelease;
             p.preparation.client_id = "client-8";
           },
           "cancellation actor or operation mismatch"},
          {"a cancellation of a cancellation",
           [](P& p) { p.preparation.type = kCancelPassportPreparation; },
           "cancellation requires an original preparation"},
          // The preparation is checked in full, envelope first.
          {"bad preparation schema", [](P& p) { p.preparation.schema = "torvex.control/v2"; },
           R"(unsupported control schema "torvex.control/v2")"},
          {"bad preparation time", [](P& p) { p.preparation.created_at = "yesterday"; },
           "invalid created_at: " + base::ParseRFC3339("yesterday").error().text()},
          {"bad preparation payload",
           [](P& p) {
             // Only the mode is bad here. It is the last thing PreparePassportReplacementPayload
             // checks, so the ids, the path and the lock id must all pass for this message to
             // appear. That shows the check reaching down two levels, from the cancellation
             // through the ticket to its payload.
             p.preparation.payload = base::json::Raw(
                 R"({"repo_id":"5f0c1f3e-2b7a-4c1d-9e8f-0a1b2c3d4e5f","path":"a",)"
                 R"("observed_lock_id":"l","passport_id":"4b5c6d7e-8f90-4a1b-9c2d-3e4f5a6b7c8d",)"
                 R"("instance_uid":"d1e2f3a4-b5c6-4d7e-8f90-a1b2c3d4e5f6","mode":"steal"})");
           },
           "passport replacement mode must be renew or migrate"},
          // An absent payload is written as null, which reads as an empty record.
          {"preparation without payload", [](P& p) { p.preparation.payload = base::json::Raw(); },
           "repo_id must be UUID: invalid UUID length: 0"},
      });
}

TEST(PassportCancellationTickets, EmbeddedTicketIsDecodedStrictly) {
  // The unknown member sits in the inner ticket, not in the payload itself. The schema "x" is
  // wrong too, but decoding stops before any rule is applied.
  EXPECT_EQ(PayloadError(kCancelPassportPreparation, R"({"preparation":{"schema":"x","note":1}})"),
            R"(json: unknown field "note")");
  EXPECT_EQ(PayloadError(kCancelPassportPreparation, R"({"preparation":"PREPARE"})"),
            "json: cannot unmarshal string into field preparation of type object");
  // Empty text and "{}" are different cases: the first has no payload at all, while the second
  // decodes and fails at the comparison of the clients.
  EXPECT_EQ(PayloadError(kCancelPassportPreparation, ""), "payload is required");
  // An absent preparation is an empty ticket: of the same client it is not.
  EXPECT_EQ(PayloadError(kCancelPassportPreparation, "{}"),
            "cancellation actor or operation mismatch");
}

TEST(PassportCancellationTickets, ValidateCancellationNeedsTheCancellingTicket) {
  const P payload = Load<P>("lock_release_cancel_payload.json");
  // The payload passes alone, because Validate sees only the embedded ticket and cannot compare it
  // with the one that carries it.
  EXPECT_FALSE(payload.Validate());
  Ticket cancelling = TicketOf(kCancelPassportPreparation, Encode(payload));
  EXPECT_FALSE(ValidateCancellation(cancelling, payload));
  // The clients still match, so only the operation half of the comparison can fail now. The
  // payload is unchanged and would still pass its own Validate.
  cancelling.operation_id = payload.preparation.operation_id;
  EXPECT_EQ(TextOf(ValidateCancellation(cancelling, payload)),
            "cancellation actor or operation mismatch");
}

TEST(PassportCancellationResults, Result) {
  using R = CancelPassportPreparationResult;
  // The ids are checked before the state. Rows with a bad state therefore keep both ids valid, and
  // a one-letter id is reported with its length, 1.
  ExpectResults<R>(
      kCancelPassportPreparation,
      R{"9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d", "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d", "canceled"},
      {
          {"canceled", [](R&) {}, ""},
          {"cancelled", [](R& r) { r.state = "cancelled"; },
           "preparation cancellation is not a lock receipt"},
          {"no state", [](R& r) { r.state.clear(); },
           "preparation cancellation is not a lock receipt"},
          {"bad operation", [](R& r) { r.preparation_operation_id = "o"; },
           "preparation_operation_id must be UUID: invalid UUID length: 1"},
          {"bad request", [](R& r) { r.preparation_request_id = "q"; },
           "preparation_request_id must be UUID: invalid UUID length: 1"},
      });
  // Both ids are absent as well, yet the unknown member is what gets reported: decoding comes
  // before Validate.
  EXPECT_EQ(ResultError(kCancelPassportPreparation, R"({"state":"canceled","x":1})"),
            R"(json: unknown field "x")");
}

}  // namespace
}  // namespace torvex::control::v1::family_testing
