/*
 * Runs the records of the three execution ticket types through encoding, decoding and validation.
 * Arming and settling share one table of payload cases, because their rules are the same, while
 * expiry has a table of its own with the comment rule reversed. Results are checked by type and
 * state, both from encoded text and by a direct call.
 */
#include "pkg/control/v1/passport_execution.hpp"

#include <gtest/gtest.h>

#include "pkg/control/v1/family_testing.hpp"
#include "pkg/control/v1/messages.hpp"

namespace torvex::control::v1::family_testing {
namespace {

constexpr std::string_view kRepo = "5f0c1f3e-2b7a-4c1d-9e8f-0a1b2c3d4e5f";

// A payload valid for arming and settling. An expiry refuses it as it stands, because of the
// comment.
PassportExecutionPayload acquisition() { return {std::string(kRepo), "docs/plan.odt", "editing"}; }

TEST(PassportExecutionRecords, RoundTrip) {
  EXPECT_EQ(Encode(acquisition()),
            R"({"repo_id":"5f0c1f3e-2b7a-4c1d-9e8f-0a1b2c3d4e5f","path":"docs/plan.odt",)"
            R"("comment":"editing"})");
  // The empty comment is left out, as its member is marked kOmitEmpty. The other members are
  // written even when empty.
  EXPECT_EQ(Encode(PassportExecutionResult{}), R"({"repo_id":"","path":"","state":""})");
  ExpectTicketRoundTrip(kArmPassportAcquisition, Encode(acquisition()));
  ExpectTicketRoundTrip(kSettlePassportAcquisition, Encode(acquisition()));
  // Written out by hand, since the payload from acquisition() would carry a comment, which an
  // expiry may not have.
  ExpectTicketRoundTrip(kExpirePassportPath,
                        R"({"repo_id":"5f0c1f3e-2b7a-4c1d-9e8f-0a1b2c3d4e5f","path":"a"})");
  ExpectSuccessRoundTrip(kArmPassportAcquisition,
                         PassportExecutionResult{std::string(kRepo), "a", "editing", "armed"});
  ExpectSuccessRoundTrip(kSettlePassportAcquisition,
                         PassportExecutionResult{std::string(kRepo), "a", "editing", "closed"});
  // The empty comment is required here: "editing" would be refused before the state "checked" was
  // looked at.
  ExpectSuccessRoundTrip(kExpirePassportPath,
                         PassportExecutionResult{std::string(kRepo), "a", "", "checked"});
}

TEST(PassportExecutionTickets, AcquisitionPayload) {
  using P = PassportExecutionPayload;
  // Kept in a variable so that both acquisition types run through the very same rows. The sizes
  // 4096 and 4097 stand on either side of the limit. The NUL case gives its length, 3, because a
  // plain literal would be cut to "a", a valid comment. A tab passes, so control characters are
  // not refused as a class.
  const std::vector<Change<P>> cases = {
      {"valid", [](P&) {}, ""},
      {"bad repo", [](P& p) { p.repo_id = "repo"; },
       "repo_id must be UUID: invalid UUID length: 4"},
      {"bad path", [](P& p) { p.path = "a//b"; },
       "lock release path is not a canonical repository-relative path"},
      {"no comment", [](P& p) { p.comment.clear(); }, "invalid acquisition comment"},
      {"comment of 4096 bytes", [](P& p) { p.comment = std::string(4096, 'c'); }, ""},
      {"comment of 4097 bytes", [](P& p) { p.comment = std::string(4097, 'c'); },
       "invalid acquisition comment"},
      {"comment with a line feed", [](P& p) { p.comment = "two\nlines"; },
       "invalid acquisition comment"},
      {"comment with a carriage return", [](P& p) { p.comment = "two\rlines"; },
       "invalid acquisition comment"},
      {"comment with a NUL", [](P& p) { p.comment = std::string("a\0b", 3); },
       "invalid acquisition comment"},
      {"comment with a tab", [](P& p) { p.comment = "a\tb"; }, ""},
  };
  ExpectPayloads<P>(kArmPassportAcquisition, acquisition(), cases);
  ExpectPayloads<P>(kSettlePassportAcquisition, acquisition(), cases);
}

TEST(PassportExecutionTickets, ExpiryPayload) {
  using P = PassportExecutionPayload;
  // The starting payload has the comment "editing", so the unchanged row is the failing one and
  // clearing the comment makes it valid. The last row leaves the comment in place and breaks the
  // path as well; the path error wins because check_execution looks at the comment last.
  ExpectPayloads<P>(
      kExpirePassportPath, acquisition(),
      {
          {"with a comment", [](P&) {}, "expiry cannot select an acquisition comment"},
          {"without", [](P& p) { p.comment.clear(); }, ""},
          {"bad path first", [](P& p) { p.path = "./a"; },
           "lock release path contains a relative segment"},
      });
}

// These types report a decoding failure with no prefix of their own.
TEST(PassportExecutionTickets, DecodingFailuresAreUnprefixed) {
  for (std::string_view type :
       {kArmPassportAcquisition, kSettlePassportAcquisition, kExpirePassportPath}) {
    EXPECT_EQ(PayloadError(type, ""), "payload is required") << type;
    // A state belongs to results, so a payload that has one is refused as unknown. The repo_id "x"
    // is no UUID either, but decoding fails first.
    EXPECT_EQ(PayloadError(type, R"({"repo_id":"x","state":"armed"})"),
              R"(json: unknown field "state")")
        << type;
    EXPECT_EQ(ResultError(type, ""), "payload is required") << type;
    // A number where a string is expected is not converted; the message names the field and both
    // JSON kinds.
    EXPECT_EQ(ResultError(type, R"({"comment":1})"),
              "json: cannot unmarshal number into field comment of type string")
        << type;
  }
}

TEST(PassportExecutionResults, StateByType) {
  struct Case {
    std::string_view type;
    std::string_view state;
    std::string comment;
    std::string want;
  };
  // Arming and settling are each given the other's state, so a check that accepted any known state
  // would fail here. "Checked" shows that case counts. The "bogus" row breaks two rules and
  // expects the comment's error.
  const Case cases[] = {
      {kArmPassportAcquisition, "armed", "editing", ""},
      {kArmPassportAcquisition, "closed", "editing", "invalid acquisition receipt state"},
      {kSettlePassportAcquisition, "closed", "editing", ""},
      {kSettlePassportAcquisition, "armed", "editing", "invalid acquisition receipt state"},
      {kExpirePassportPath, "checked", "", ""},
      {kExpirePassportPath, "Checked", "", "invalid acquisition receipt state"},
      // The comment rule follows the result's type, and comes before the state.
      {kExpirePassportPath, "checked", "editing", "expiry cannot select an acquisition comment"},
      {kArmPassportAcquisition, "armed", "", "invalid acquisition comment"},
      {kSettlePassportAcquisition, "bogus", "", "invalid acquisition comment"},
  };
  for (const Case& c : cases) {
    const PassportExecutionResult r{std::string(kRepo), "docs/plan.odt", c.comment,
                                    std::string(c.state)};
    // The same record goes through the decoder and then straight to Validate. Both must give the
    // same text, so decoding adds nothing to a validation error.
    EXPECT_EQ(ResultError(c.type, Encode(r)), c.want) << c.type << " " << c.state;
    EXPECT_EQ(TextOf(r.Validate(c.type)), c.want) << c.type << " " << c.state;
  }
  const PassportExecutionResult bad_repo{"", "a", "c", "armed"};
  // The empty id is written as "" and decodes normally, so the failure comes from the UUID check,
  // with length 0.
  EXPECT_EQ(ResultError(kArmPassportAcquisition, Encode(bad_repo)),
            "repo_id must be UUID: invalid UUID length: 0");
}

}  // namespace
}  // namespace torvex::control::v1::family_testing
