/*
 * Checks the control envelopes from JSON text to typed record and back, mostly by comparing exact
 * error texts. TicketText and ResultText start as valid envelopes whose members are raw JSON, so a
 * case breaks one or two members and the error shows which check ran first. Parsing tests feed
 * that text to ParseTicket and ParseResult; builder tests go the other way through
 * NewSuccessResult and NewErrorResult. The table tests tie the type constants to the rule table,
 * and the round-trip tests push typed records through a full ticket line and result line. The
 * tests share constants but no mutable state, so their order is free.
 */
#include "pkg/control/v1/messages.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "pkg/control/v1/envelope_testing.hpp"
#include "pkg/control/v1/realm.hpp"
#include "pkg/control/v1/repository.hpp"
#include "pkg/control/v1/rules.hpp"

namespace torvex::control::v1 {
namespace {

using testing::kOperationId;
using testing::kRequestId;
using testing::TextOf;

// One UUID reused wherever a record needs an id of its own: for a repository, but also for the
// realm in Manifest and the owner in the realm round trips.
constexpr char kRepo[] = "a1b2c3d4-e5f6-4a1b-8c2d-3e4f5a6b7c8d";

// A valid CREATE_REPOSITORY ticket, with any member's text replaceable.
struct TicketText {
  // The members hold raw JSON, quotes included, because str() pastes them in unquoted. A
  // replacement string has to bring its own quotes.
  std::string schema = R"("torvex.control/v1")";
  std::string operation_id = fmt::format(R"("{}")", kOperationId);
  std::string type = R"("CREATE_REPOSITORY")";
  std::string client_id = R"("client-1")";
  std::string created_at = R"("2024-05-01T10:00:00Z")";
  std::string payload = R"({"name":"Dokumenty"})";
  // It is pasted as is, so it needs a leading comma, as in `,"priority":1`.
  std::string extra;  // inserted before the closing brace

  // The format string opens the object and leaves it open, since `{{` prints a single brace and
  // nothing closes it. That lets the payload and `extra` be appended before the final brace is
  // added.
  [[nodiscard]] std::string str() const {
    std::string out =
        fmt::format(R"({{"schema":{},"operation_id":{},"request_id":"{}","type":{},"client_id":{},)"
                    R"("created_at":{})",
                    schema, operation_id, kRequestId, type, client_id, created_at);
    // An empty string drops the payload member altogether, which is a different case from a
    // payload of `{}`.
    if (!payload.empty()) out += R"(,"payload":)" + payload;
    return out + extra + "}";
  }
};

// The envelope and its payload are decoded in two steps: ParseTicket leaves the payload as text,
// and a second DecodePayload turns that text into the typed record.
TEST(ParseTicket, ReadsAValidTicket) {
  auto [ticket, err] = ParseTicket(TicketText{}.str());
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(ticket.schema, "torvex.control/v1");
  EXPECT_EQ(ticket.operation_id, kOperationId);
  EXPECT_EQ(ticket.request_id, kRequestId);
  EXPECT_EQ(ticket.type, "CREATE_REPOSITORY");
  EXPECT_EQ(ticket.client_id, "client-1");
  // The comparison is on characters, so re-encoding or reordering the payload while the envelope
  // is read would fail here.
  EXPECT_EQ(ticket.payload.text, R"({"name":"Dokumenty"})");

  CreateRepositoryPayload payload;
  ASSERT_FALSE(DecodePayload(ticket.payload.text, payload));
  EXPECT_EQ(payload.name, "Dokumenty");
}

// Faults in the envelope text come back with the reader's or sentinel's plain message, while
// faults inside the payload carry the `CREATE_REPOSITORY payload` prefix. The prefix shows which
// of the two decoding steps refused the text.
TEST(ParseTicket, DecodesStrictly) {
  const std::string valid = TicketText{}.str();
  TicketText extra_top;
  extra_top.extra = R"(,"priority":1)";
  TicketText extra_nested;
  extra_nested.payload = R"({"name":"x","colour":"red"})";
  TicketText no_payload;
  no_payload.payload = "";
  TicketText empty_payload;
  empty_payload.payload = "{}";

  struct Case {
    std::string label;
    std::string text;
    std::string want;
  };
  // What follows the first value decides three outcomes: white space is accepted, a further value
  // such as `{}` or `1` gives the multiple-values error, and `x`, which starts no JSON value,
  // gives a syntax error. Cutting off the last character removes the closing brace, so that text
  // ends inside the object.
  const std::vector<Case> cases = {
      {"empty text", "", "payload is required"},
      {"white space after", valid + " \n\t\n", ""},
      {"second value", valid + "\n{}", "multiple JSON values"},
      {"second scalar", valid + " 1", "multiple JSON values"},
      {"stray character", valid + "x", "invalid character 'x' looking for beginning of value"},
      {"truncated", valid.substr(0, valid.size() - 1), "unexpected end of JSON input"},
      {"unknown top-level member", extra_top.str(), "json: unknown field \"priority\""},
      {"unknown payload member", extra_nested.str(),
       "CREATE_REPOSITORY payload: json: unknown field \"colour\""},
      {"payload absent", no_payload.str(), "CREATE_REPOSITORY payload: payload is required"},
      {"payload without members", empty_payload.str(),
       "CREATE_REPOSITORY payload.name is required"},
      {"not an object", "[]", "json: cannot unmarshal array into value of type object"},
  };
  // An empty `want` means that the ticket has to be accepted.
  for (const Case& c : cases) {
    auto [ticket, err] = ParseTicket(c.text);
    EXPECT_EQ(TextOf(err), c.want) << c.label;
  }
}

TEST(ParseTicket, MatchesMemberNamesWithoutCaseAndTakesTheLastDuplicate) {
  std::string text = TicketText{}.str();
  // The counts 8 and 11 are the lengths of the quoted names, 6 + 2 and 9 + 2, so just the name is
  // replaced and the colon after it stays.
  text.replace(text.find(R"("schema")"), 8, R"("Schema")");
  text.replace(text.find(R"("client_id")"), 11, R"("CLIENT_ID")");
  // Position 1 is right behind the opening brace, so DELETE_REPOSITORY comes first and the
  // original CREATE_REPOSITORY later in the text. The later one must win.
  text.insert(1, R"("type":"DELETE_REPOSITORY",)");
  auto [ticket, err] = ParseTicket(text);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(ticket.schema, "torvex.control/v1");
  EXPECT_EQ(ticket.client_id, "client-1");
  EXPECT_EQ(ticket.type, "CREATE_REPOSITORY");
}

// Cases that break several members at once pin the order of the checks: the schema goes before
// operation_id, and client_id before created_at and the payload. Reordering the checks in Validate
// changes which message a caller sees and fails here.
TEST(ParseTicket, ChecksTheEnvelopeInOrder) {
  struct Case {
    std::string label;
    TicketText text;
    std::string want;
  };
  std::vector<Case> cases;
  // It starts from a fresh valid ticket on each call, so one case's edit does not carry over into
  // the next.
  auto add = [&](std::string label, auto edit, std::string want) {
    TicketText t;
    edit(t);
    cases.push_back({std::move(label), t, std::move(want)});
  };
  add(
      "schema v2 before bad ids",
      [](TicketText& t) {
        t.schema = R"("torvex.control/v2")";
        t.operation_id = R"("x")";
      },
      "unsupported control schema \"torvex.control/v2\"");
  // The text 1234 has the four characters that the message reports.
  add(
      "operation id", [](TicketText& t) { t.operation_id = R"("1234")"; },
      "operation_id must be UUID: invalid UUID length: 4");
  // The JSON escape `\\` decodes to one backslash, so the id is a slash, 36 characters and a
  // backslash: 38 in all. That is the length of the braced form in the next case, so the length
  // check lets it through and the format check has to refuse it.
  add(
      "operation id with a path frame",
      [](TicketText& t) { t.operation_id = fmt::format(R"("/{}\\")", kOperationId); },
      "operation_id must be UUID: invalid UUID format");
  // In the format string `{{` and `}}` print one brace each around the id, giving `"{...}"`. This
  // spelling of a UUID is accepted.
  add(
      "braced operation id",
      [](TicketText& t) { t.operation_id = fmt::format(R"("{{{}}}")", kOperationId); }, "");
  // A client_id made of spaces counts as missing. The bad time and the nameless payload are there
  // to show that neither is reported ahead of it.
  add(
      "blank client before bad time and payload",
      [](TicketText& t) {
        t.client_id = R"("   ")";
        t.created_at = R"("yesterday")";
        t.payload = "{}";
      },
      "client_id is required");
  // RFC 3339 as checked here wants a `T` between date and time and a zone at the end; this text
  // has neither.
  add(
      "time with space", [](TicketText& t) { t.created_at = R"("2024-05-01 10:00:00")"; },
      "invalid created_at: parsing time \"2024-05-01 10:00:00\" as RFC 3339: cannot parse");
  // Incoming times may carry a fraction and a numeric offset; UTC with `Z` is what the builders
  // write, not a demand on the sender.
  add(
      "time with fraction and offset",
      [](TicketText& t) { t.created_at = R"("2024-05-01T10:00:00.5+02:00")"; }, "");
  add(
      "type in lower case", [](TicketText& t) { t.type = R"("create_repository")"; },
      "unsupported ticket type \"create_repository\"");
  // The member is present but holds an empty string, which is treated like an unknown type, with
  // nothing between the quotes of the message.
  add(
      "type absent", [](TicketText& t) { t.type = R"("")"; }, "unsupported ticket type \"\"");

  for (const Case& c : cases) {
    auto [ticket, err] = ParseTicket(c.text.str());
    EXPECT_EQ(TextOf(err), c.want) << c.label;
  }
}

// The caller needs the ids of a refused ticket to address its error result, so a validation
// failure keeps them. A decoding failure gives nothing to rely on and returns an empty ticket.
TEST(ParseTicket, KeepsIdentifiersOfAnInvalidTicketButNotOfAnUndecodable) {
  TicketText bad;
  bad.type = R"("NO_SUCH_TYPE")";
  auto [ticket, err] = ParseTicket(bad.str());
  ASSERT_TRUE(err);
  EXPECT_EQ(ticket.operation_id, kOperationId);
  EXPECT_EQ(ticket.request_id, kRequestId);

  // The first object is well formed and just the tail is wrong, yet the ids read from it must not
  // reach the caller. The unknown type goes unreported, because decoding fails before validation
  // starts.
  auto [empty, decode_err] = ParseTicket(bad.str() + "{}");
  EXPECT_TRUE(decode_err.is(ErrMultipleValues));
  EXPECT_EQ(empty, Ticket{});
}

// Callers tell these errors apart with is() rather than by text, so the sentinels must match both
// when returned directly and when wrapped.
TEST(DecodePayload, SentinelsAreRecognisable) {
  EmptyPayload p;
  EXPECT_TRUE(DecodePayload("", p).is(ErrPayloadRequired));
  EXPECT_TRUE(DecodePayload("{} {}", p).is(ErrMultipleValues));
  // A null is no error, although EmptyPayload's own codec refuses any kind but an object; null
  // therefore has to be dealt with before that check. It is also unlike an empty text, which is
  // ErrPayloadRequired.
  EXPECT_FALSE(DecodePayload("null", p));
  TicketText no_payload;
  no_payload.payload = "";
  auto [ticket, err] = ParseTicket(no_payload.str());
  // The text of this error has the `CREATE_REPOSITORY payload: ` prefix, so the match shows that
  // wrapping keeps the sentinel recognisable.
  EXPECT_TRUE(err.is(ErrPayloadRequired)) << err.text();
}

// An "ok" or "error" result text with any member replaceable.
struct ResultText {
  // As in TicketText, the members are raw JSON with their own quotes.
  std::string type = R"("INITIAL_COMMIT")";
  std::string status = R"("ok")";
  std::string completed_at = R"("2024-05-01T08:00:00.12Z")";
  std::string result = R"({"acknowledged":true})";
  // Empty by default, which leaves the error member out of the text.
  std::string error;

  // The comma operator assigns first and then yields *this, so the calls chain. The reference may
  // point to a temporary: the case list copies the object before the full expression ends, but a
  // reference kept longer would dangle.
  ResultText& with_type(std::string v) { return type = std::move(v), *this; }
  ResultText& with_status(std::string v) { return status = std::move(v), *this; }
  ResultText& with_time(std::string v) { return completed_at = std::move(v), *this; }
  ResultText& with_result(std::string v) { return result = std::move(v), *this; }
  ResultText& with_error(std::string v) { return error = std::move(v), *this; }

  // The result and error members are added independently of the status, so contradictory envelopes
  // can be written, such as "ok" together with an error body.
  [[nodiscard]] std::string str() const {
    std::string out = fmt::format(
        R"({{"schema":"torvex.control/v1","operation_id":"{}","request_id":"{}","type":{},)"
        R"("status":{},"completed_at":{})",
        kOperationId, kRequestId, type, status, completed_at);
    if (!result.empty()) out += R"(,"result":)" + result;
    if (!error.empty()) out += R"(,"error":)" + error;
    return out + "}";
  }
};

TEST(ParseResult, ChecksTheEnvelopeInOrder) {
  const std::string body = R"({"code":"STORAGE_INSUFFICIENT","message":"no space"})";
  struct Case {
    std::string label;
    ResultText text;
    std::string want;
  };
  // The status decides what a missing result means. For "error", an absent result and null both
  // count as no payload, while `{}` counts as one and is refused. For "ok", an absent result is
  // ErrPayloadRequired, but null decodes into a record whose `acknowledged` is still false, so it
  // fails the type's rule instead. The time is checked before the type, as the case with both
  // broken shows.
  const std::vector<Case> cases = {
      {"ok", ResultText(), ""},
      {"error with null result",
       ResultText().with_status(R"("error")").with_result("null").with_error(body), ""},
      {"error without result",
       ResultText().with_status(R"("error")").with_result("").with_error(body), ""},
      {"error with details",
       ResultText()
           .with_status(R"("error")")
           .with_result("")
           .with_error(R"({"code":"LOCK-2107","message":"m","details":{"path":"a"}})"),
       ""},
      {"error with empty object result",
       ResultText().with_status(R"("error")").with_result("{}").with_error(body),
       "error result cannot contain success payload"},
      {"error without body", ResultText().with_status(R"("error")").with_result(""),
       "error result requires error code and message"},
      {"error with blank code",
       ResultText()
           .with_status(R"("error")")
           .with_result("")
           .with_error(R"({"code":" ","message":"m"})"),
       "error result requires error code and message"},
      {"ok with error body", ResultText().with_error(body),
       "successful result cannot contain error"},
      {"ok without result", ResultText().with_result(""),
       "INITIAL_COMMIT result: payload is required"},
      {"ok with null result", ResultText().with_result("null"),
       "INITIAL_COMMIT result must be acknowledged"},
      {"status in capitals", ResultText().with_status(R"("OK")"),
       "unsupported result status \"OK\""},
      {"bad completion time", ResultText().with_time(R"("now")"),
       "invalid completed_at: parsing time \"now\" as RFC 3339: cannot parse"},
      {"time before type", ResultText().with_type(R"("NOPE")").with_time(R"("now")"),
       "invalid completed_at: parsing time \"now\" as RFC 3339: cannot parse"},
      {"unknown type", ResultText().with_type(R"("NOPE")"), "unsupported ticket type \"NOPE\""},
      {"unknown member in payload", ResultText().with_result(R"({"acknowledged":true,"x":1})"),
       "INITIAL_COMMIT result: json: unknown field \"x\""},
  };
  for (const Case& c : cases) {
    auto [result, err] = ParseResult(c.text.str());
    EXPECT_EQ(TextOf(err), c.want) << c.label;
  }
  auto [result, err] = ParseResult("");
  EXPECT_TRUE(err.is(ErrPayloadRequired));
  // The missing members do not fail decoding; they stay empty. The id `x` is no UUID either, but
  // the schema is checked first and is what gets reported.
  auto [schema_result, schema_err] =
      ParseResult(R"({"schema":"torvex.control/v0","operation_id":"x"})");
  EXPECT_EQ(TextOf(schema_err), "unsupported control schema \"torvex.control/v0\"");
}

// The ordinary limit is 65536 bytes, 64 * 1024, and the larger one 2097152, 2 * 1024 * 1024. The
// larger limit depends on an exact match, so a lower-case type name falls back to the ordinary
// one.
TEST(TicketByteLimit, IsLargerOnlyForShareDeclarations) {
  EXPECT_EQ(TicketByteLimit("CREATE_REPOSITORY"), 65536);
  EXPECT_EQ(TicketByteLimit("CREATE_PUBLIC_SHARE"), 2097152);
  EXPECT_EQ(TicketByteLimit("UPDATE_PUBLIC_SHARE"), 2097152);
  EXPECT_EQ(TicketByteLimit("REVOKE_PUBLIC_SHARE"), 65536);
  EXPECT_EQ(TicketByteLimit("create_public_share"), 65536);
  EXPECT_EQ(TicketByteLimit(""), 65536);
  EXPECT_EQ(ErrTicketTooLarge.text(), "control ticket exceeds limit");
}

// Decoding has no limit of its own: a ticket of exactly its type's limit
// parses, so the dispatcher's check alone decides.
TEST(TicketByteLimit, TicketAtTheLimitParses) {
  std::string text = TicketText{}.str();
  // Padding with spaces brings the text to exactly 65536 bytes and keeps it valid, because white
  // space after the value is accepted.
  text.resize(static_cast<std::size_t>(TicketByteLimit(kCreateRepository)), ' ');
  auto [ticket, err] = ParseTicket(text);
  EXPECT_FALSE(err) << err.text();
  // Together with the next line this pins the boundary: 65536 bytes are within the limit and 65537
  // are over it.
  EXPECT_LE(static_cast<std::int64_t>(text.size()), TicketByteLimit(kCreateRepository));
  EXPECT_GT(static_cast<std::int64_t>(text.size() + 1), TicketByteLimit(kCreateRepository));
}

TEST(NewSuccessResult, WritesUtcWithTrimmedFraction) {
  // 10:00:00.12 at +02:00.
  base::Result<base::Time> local = base::ParseRFC3339("2024-05-01T10:00:00.120000000+02:00");
  ASSERT_TRUE(local);
  auto [result, err] =
      NewSuccessResult(kOperationId, kRequestId, kInitialCommit, InitialCommitResult{true}, *local);
  ASSERT_FALSE(err) << err.text();
  // Two hours are taken off for the offset, 10:00 to 08:00, and the fraction .120000000 loses its
  // trailing zeros to become .12.
  EXPECT_EQ(result.completed_at, "2024-05-01T08:00:00.12Z");
  EXPECT_EQ(result.status, "ok");
  EXPECT_EQ(result.schema, "torvex.control/v1");
  EXPECT_EQ(result.result.text, R"({"acknowledged":true})");
  EXPECT_FALSE(result.error);

  auto [whole, whole_err] = NewSuccessResult(kOperationId, kRequestId, kInitialCommit,
                                             InitialCommitResult{true}, base::Time::FromUnix(0));
  // A zero fraction is left out together with its dot, not written as `.0`.
  EXPECT_EQ(whole.completed_at, "1970-01-01T00:00:00Z");
}

// The payload is encoded first, with escaping, and then embedded as raw text in a line written
// without escaping. The two settings must not affect each other.
TEST(NewSuccessResult, EscapesHtmlInThePayloadAndKeepsItThroughTheLine) {
  CreateRepositoryResult payload{"r1", "svn+ssh://host/<r1>&x"};
  auto [result, err] = NewSuccessResult(kOperationId, kRequestId, kCreateRepository, payload,
                                        base::Time::FromUnix(1714550400));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(result.result.text,
            R"({"repo_id":"r1","repo_url":"svn+ssh://host/\u003cr1\u003e\u0026x"})");
  // The result line itself is written without HTML escaping; the payload's
  // escapes travel as they are.
  base::Result<std::string> line = base::json::EncodeCompact(result, base::json::Html::kKeep);
  ASSERT_TRUE(line);
  // The raw literal searches for single backslashes. It would not be found if the line writer had
  // turned the escapes back into characters, or had quoted the payload as a string and doubled the
  // backslashes.
  EXPECT_NE(line->find(R"(\u003cr1\u003e\u0026x)"), std::string::npos) << *line;
  auto [back, back_err] = ParseResult(*line);
  ASSERT_FALSE(back_err) << back_err.text();
  CreateRepositoryResult decoded;
  ASSERT_FALSE(DecodePayload(back.result.text, decoded));
  // The escapes are just another spelling of the same JSON string, so the decoded URL holds the
  // plain characters again.
  EXPECT_EQ(decoded, payload);
}

// An empty record encodes without trouble and then fails its type's rule. The filled result comes
// back next to the error, so the caller can still see what was built.
TEST(NewSuccessResult, ReportsAPayloadThatBreaksItsRules) {
  auto [result, err] = NewSuccessResult(kOperationId, kRequestId, kCreateRepository,
                                        CreateRepositoryResult{}, base::Time::FromUnix(0));
  EXPECT_EQ(TextOf(err), "CREATE_REPOSITORY result requires repo_id and repo_url");
  EXPECT_EQ(result.type, "CREATE_REPOSITORY");
  EXPECT_EQ(result.result.text, R"({"repo_id":"","repo_url":""})");
}

TEST(NewSuccessResult, ReportsAPayloadThatCannotBeEncoded) {
  // A time outside the years 0001 to 9999 cannot be written.
  PrepareRepositoryRecoveryResult payload;
  // This is 10000-01-01T00:00:00Z, the first second after the year 9999.
  payload.manifest.created_at = base::Time::FromUnix(253402300800);
  auto [result, err] = NewSuccessResult(kOperationId, kRequestId, kPrepareRepositoryRecovery,
                                        payload, base::Time::FromUnix(0));
  ASSERT_TRUE(err);
  // Just the prefix is compared, because the rest is the encoder's own message.
  EXPECT_TRUE(err.text().starts_with("marshal control result payload: ")) << err.text();
  // Encoding fails before NewSuccessResultRaw is reached, so not even the ids are filled in,
  // unlike a payload that encodes but breaks its rules.
  EXPECT_EQ(result, Result{});
}

TEST(NewErrorResult, CopiesTheBodyAndValidates) {
  ErrorBody body{"STORAGE_INSUFFICIENT", "not enough space", {{"required", "10"}}};
  auto [result, err] = NewErrorResult(kOperationId, kRequestId, kStoragePreflight, body,
                                      base::Time::FromUnix(1714550400, 500000000));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(result.status, "error");
  EXPECT_EQ(result.completed_at, "2024-05-01T08:00:00.5Z");
  ASSERT_TRUE(result.error);
  EXPECT_EQ(*result.error, body);
  // An empty result is left out by kOmitEmpty, which is why the line compared below goes from
  // completed_at straight to error.
  EXPECT_TRUE(result.result.empty());
  base::Result<std::string> line = base::json::EncodeCompact(result, base::json::Html::kKeep);
  ASSERT_TRUE(line);
  // The members appear in the order of json_members, and the comparison is exact. The six closing
  // braces print as three, ending details, the error body and the envelope.
  EXPECT_EQ(*line,
            fmt::format(R"({{"schema":"torvex.control/v1","operation_id":"{}","request_id":"{}",)"
                        R"("type":"STORAGE_PREFLIGHT","status":"error","completed_at":)"
                        R"("2024-05-01T08:00:00.5Z","error":{{"code":"STORAGE_INSUFFICIENT",)"
                        R"("message":"not enough space","details":{{"required":"10"}}}}}})",
                        kOperationId, kRequestId));

  // A message of one space counts as missing, just as a blank code does when a result is parsed.
  auto [blank, blank_err] = NewErrorResult(kOperationId, kRequestId, kStoragePreflight,
                                           ErrorBody{"X", " ", {}}, base::Time::FromUnix(0));
  EXPECT_EQ(TextOf(blank_err), "error result requires error code and message");
  // Ids passed in by a handler get the same UUID check as those in received text; `op` has the two
  // characters reported.
  auto [bad_id, bad_id_err] = NewErrorResult("op", kRequestId, kStoragePreflight,
                                             ErrorBody{"X", "m", {}}, base::Time::FromUnix(0));
  EXPECT_EQ(TextOf(bad_id_err), "operation_id must be UUID: invalid UUID length: 2");
}

TEST(TypeTable, HoldsTheFortyThreeTypesOnce) {
  const std::vector<std::string_view> types = {kStoragePreflight,
                                               kCreateRepository,
                                               kInitialCommit,
                                               kDeleteRepository,
                                               kLoadRepositoryDump,
                                               kPrepareRepositoryRecovery,
                                               kSetRepositoryEditingPolicy,
                                               kClientDeactivate,
                                               kMobilePairing,
                                               kGetGuiBlob,
                                               kSetGuiBlob,
                                               kGrantAccess,
                                               kRevokeAccess,
                                               kListGrantRecipients,
                                               kSetRealmDirectoryVisibility,
                                               kGetRealmPublicBranding,
                                               kSetRealmPublicBranding,
                                               kClaimRealmAlias,
                                               kResolveOwnerLabels,
                                               kRealmRemoveRequest,
                                               kRealmRemoveConfirm,
                                               kListPublicShares,
                                               kCreatePublicShare,
                                               kUpdatePublicShare,
                                               kRevokePublicShare,
                                               kDeletePublicShare,
                                               kListUploadChannels,
                                               kCreateUploadChannel,
                                               kUpdateUploadChannel,
                                               kRevokeUploadChannel,
                                               kDeleteUploadChannel,
                                               kListQuarantine,
                                               kHideQuarantine,
                                               kFetchQuarantine,
                                               kListShelf,
                                               kRequestLockRelease,
                                               kAcceptLockRelease,
                                               kDismissLockRelease,
                                               kArmPassportAcquisition,
                                               kSettlePassportAcquisition,
                                               kExpirePassportPath,
                                               kPreparePassportReplacement,
                                               kCancelPassportPreparation};
  // A new type has to be added to this list and the count raised, or the set comparison below
  // fails.
  ASSERT_EQ(types.size(), 43u);
  std::set<std::string_view> in_table;
  for (const TypeRules& rules : AllTypeRules()) {
    // insert() reports false in `second` when the type is already in the set, so a repeated row is
    // caught here; the set comparison alone would not notice it.
    EXPECT_TRUE(in_table.insert(rules.type).second) << "twice: " << rules.type;
    EXPECT_NE(rules.check_payload, nullptr) << rules.type;
    EXPECT_NE(rules.check_result, nullptr) << rules.type;
  }
  // Equality works both ways: it fails for a constant without a table row and for a row without a
  // constant in the list.
  EXPECT_EQ(in_table, std::set<std::string_view>(types.begin(), types.end()));
  for (std::string_view type : types) {
    // The ASSERT leaves the test on null, so the next line can dereference the pointer.
    ASSERT_NE(FindTypeRules(type), nullptr) << type;
    EXPECT_EQ(FindTypeRules(type)->type, type);
  }
  EXPECT_EQ(FindTypeRules("Create_Repository"), nullptr);
}

// Every type has a payload: a ticket without one fails, also for the types
// whose payload record has no members.
TEST(TypeTable, NoTypeAcceptsAnAbsentPayloadOrAnEmptyOkResult) {
  // The loop runs over the table rather than a list of names, so a new row is covered without a
  // change here. Validate is called on the structs directly, with no parsing before it.
  for (const TypeRules& rules : AllTypeRules()) {
    Ticket ticket = testing::TicketWith(rules.type, "");
    base::Error err = ticket.Validate();
    EXPECT_TRUE(err.is(ErrPayloadRequired)) << rules.type << ": " << TextOf(err);
    Result result = testing::OkResultWith(rules.type, "");
    base::Error result_err = result.Validate();
    EXPECT_TRUE(result_err.is(ErrPayloadRequired)) << rules.type << ": " << TextOf(result_err);
  }
}

// Typed payloads written and read back give the same record and the same
// text; the text goes through a whole ticket or result line.
template <class Payload, class Success>
void ExpectRoundTrip(std::string_view type, const Payload& payload, const Success& success) {
  // Failures in this shared helper point to the same lines for any type, so the trace adds the
  // type's name. An ASSERT here returns from the helper alone, and the calling test goes on with
  // its next type.
  SCOPED_TRACE(std::string(type));
  base::Result<std::string> payload_json = base::json::EncodeCompact(payload);
  ASSERT_TRUE(payload_json);
  Ticket ticket = testing::TicketWith(type, *payload_json);
  base::Result<std::string> line = base::json::EncodeCompact(ticket, base::json::Html::kKeep);
  ASSERT_TRUE(line);
  auto [parsed, err] = ParseTicket(*line);
  ASSERT_FALSE(err) << err.text() << "\n" << *line;
  // The defaulted equality includes the raw payload, so this covers the payload text as well as
  // the envelope members.
  EXPECT_EQ(parsed, ticket);
  Payload decoded;
  ASSERT_FALSE(DecodePayload(parsed.payload.text, decoded));
  EXPECT_EQ(decoded, payload);

  // NewSuccessResult validates what it builds, so a record passed as `success` has to satisfy its
  // type's rules and not just be encodable.
  auto [result, result_err] =
      NewSuccessResult(kOperationId, kRequestId, type, success, base::Time::FromUnix(1714550400));
  ASSERT_FALSE(result_err) << result_err.text();
  base::Result<std::string> result_line =
      base::json::EncodeCompact(result, base::json::Html::kKeep);
  ASSERT_TRUE(result_line);
  auto [parsed_result, parse_err] = ParseResult(*result_line);
  ASSERT_FALSE(parse_err) << parse_err.text();
  EXPECT_EQ(parsed_result, result);
  Success decoded_success;
  ASSERT_FALSE(DecodePayload(parsed_result.result.text, decoded_success));
  EXPECT_EQ(decoded_success, success);
}

// Both callers pass kOperationId, the same id that the surrounding result envelope carries.
RealmRecoveryManifest Manifest(std::string operation_id) {
  RealmRecoveryManifest m;
  m.schema = kRealmRecoveryManifestSchema;
  m.operation_id = std::move(operation_id);
  m.realm_id = kRepo;
  // The quarter second makes the round trip cover a fraction inside a payload. The two deadlines
  // below follow at steps of about 1000000 seconds, so the three times are in ascending order.
  m.created_at = base::Time::FromUnix(1714550400, 250000000);
  m.download_until = base::Time::FromUnix(1715550400);
  m.admin_grace_until = base::Time::FromUnix(1716550400);
  m.archives = {{kRequestId, kRepo, std::string(64, 'c'), 4096}};
  return m;
}

TEST(RoundTrip, RepositoryTypes) {
  constexpr char kKey[] =
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";
  ExpectRoundTrip(kStoragePreflight, StoragePreflightPayload{1 << 20, 3},
                  StoragePreflightResult{1 << 30, 1 << 20, "2024-05-01T10:05:00Z"});
  // The name contains <, > and &, which must come back unchanged however the encoder spells them.
  ExpectRoundTrip(kCreateRepository, CreateRepositoryPayload{"Pliki <firmowe> & inne"},
                  CreateRepositoryResult{kRepo, "svn+ssh://host/" + std::string(kRepo)});
  ExpectRoundTrip(kInitialCommit, InitialCommitPayload{kRepo, 1, 12}, InitialCommitResult{true});
  ExpectRoundTrip(kDeleteRepository, DeleteRepositoryPayload{kRepo},
                  DeleteRepositoryResult{kRepo, "2024-06-01T00:00:00Z"});
  ExpectRoundTrip(kLoadRepositoryDump, LoadRepositoryDumpPayload{kRepo, true, 5},
                  LoadRepositoryDumpResult{kRepo, "u1", "u2", "0:40", "", {{"svnadmin", "1.14"}}});
  ExpectRoundTrip(kPrepareRepositoryRecovery, PrepareRepositoryRecoveryPayload{kRepo, kKey},
                  PrepareRepositoryRecoveryResult{Manifest(kOperationId)});
  ExpectRoundTrip(kSetRepositoryEditingPolicy,
                  SetRepositoryEditingPolicyPayload{kRepo, "lock_required"},
                  SetRepositoryEditingPolicyResult{kRepo, ""});
  // The payload record has no members and is written as `{}`. The ticket therefore still has a
  // payload, which its type requires.
  ExpectRoundTrip(kClientDeactivate, ClientDeactivatePayload{}, ClientDeactivateResult{42});
  ExpectRoundTrip(kMobilePairing, MobilePairingPayload{},
                  MobilePairingResult{"token", "2024-05-01T10:05:00Z"});
  ExpectRoundTrip(kGetGuiBlob, GetGuiBlobPayload{}, guiblob::State{kRepo, "", "", false});
  // The blob is JSON carried inside a string member, so its quotes are escaped in the payload text
  // and must come back as one string, not as a nested object.
  ExpectRoundTrip(kSetGuiBlob, guiblob::Write{"", "{\"a\":\"<b>\"}"},
                  guiblob::State{kRepo, kRequestId, "{\"a\":\"<b>\"}", true});
}

TEST(RoundTrip, RealmTypes) {
  constexpr char kKey[] =
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";
  ExpectRoundTrip(kGrantAccess, GrantAccessPayload{kRepo, kRequestId, "rw"},
                  RealmGrantResult{kRepo, kRequestId, "rw", "active"});
  // A revoked grant has an empty access mode and still passes validation.
  ExpectRoundTrip(kRevokeAccess, RevokeAccessPayload{kRepo, kRequestId},
                  RealmGrantResult{kRepo, kRequestId, "", "revoked"});
  ExpectRoundTrip(kListGrantRecipients, ListGrantRecipientsPayload{kRepo},
                  ListGrantRecipientsResult{
                      {{kRequestId, "acme", "r", "active"}, {kOperationId, "beta", "", ""}}});
  // The payload says "listed" and the result "hidden", and both pass: Result::Validate sees the
  // result alone and cannot compare it with the ticket that led to it.
  ExpectRoundTrip(kSetRealmDirectoryVisibility, SetRealmDirectoryVisibilityPayload{"listed"},
                  SetRealmDirectoryVisibilityResult{"hidden"});
  ExpectRoundTrip(kGetRealmPublicBranding, GetRealmPublicBrandingPayload{},
                  RealmPublicBrandingResult{{"#FF6A00", "", ""}});
  ExpectRoundTrip(kSetRealmPublicBranding, RealmPublicBrandingPayload{{"#00AA11", "", ""}},
                  RealmPublicBrandingResult{{"#00AA11", "", ""}});
  ExpectRoundTrip(kClaimRealmAlias, ClaimRealmAliasPayload{"Acme"}, ClaimRealmAliasResult{"acme"});
  // Two ids are asked for and one label comes back, so a result that covers part of the request is
  // valid.
  ExpectRoundTrip(kResolveOwnerLabels, ResolveOwnerLabelsPayload{{kRepo, kRequestId}},
                  ResolveOwnerLabelsResult{{{kRepo, "acme"}}});
  ExpectRoundTrip(kRealmRemoveRequest, RealmRemoveRequestPayload{"a@b.pl", true, kKey},
                  RealmRemoveRequestResult{"2024-05-02T10:00:00Z", 1, 2, 3, "admin@b.pl"});
  // The manifest is nested one level deeper here than in the recovery result, between plain
  // members, so its times and archive list are also tested as part of a larger record.
  ExpectRoundTrip(
      kRealmRemoveConfirm, RealmRemoveConfirmPayload{"ABCDEFGH2345"},
      RealmRemoveConfirmResult{"completed", Manifest(kOperationId), "admin@b.pl", true, 30});
}

}  // namespace
}  // namespace torvex::control::v1
