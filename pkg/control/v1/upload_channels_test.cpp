/*
 * Pins the JSON form of the upload channel, quarantine and shelf records and the rules for them,
 * down to the exact failure texts. The record tests compare encoded text with fixtures and
 * literals and send results and tickets through round trips. The ticket and result tests take a
 * valid record, change it in a lambda and state the failure they expect, where an empty string
 * means the record passes. Some cases break two rules at once and so fix the order of the checks.
 * Loading, encoding and the case runners come from the shared family_testing helpers.
 */
#include "pkg/control/v1/upload_channels.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "pkg/control/v1/family_testing.hpp"
#include "pkg/control/v1/messages.hpp"

namespace torvex::control::v1::family_testing {
namespace {

// Has to equal the id of the first channel in the list fixture: the duplicate case copies it into
// the second channel and expects a clash.
constexpr std::string_view kChannel = "8d2e6a40-7c1b-4f3e-a9d0-112233445566";
constexpr std::string_view kUpload = "a1b2c3d4-e5f6-4789-8abc-def012345678";

TEST(UploadChannelRecords, FixturesRoundTripInMemberOrder) {
  // The record argument is passed just for its type, which T picks up; its value is not used.
  auto same = [](auto record, std::string_view name) {
    using T = decltype(record);
    // Compact removes the fixture's layout, so what counts is member order, names and values. A
    // fixture that spells out an empty optional member would fail, because encoding drops it.
    EXPECT_EQ(Encode(Load<T>(name)), Compact(Fixture(name))) << name;
  };
  same(CreateUploadChannelPayload{}, "upload_channels_create_payload.json");
  same(UpdateUploadChannelPayload{}, "upload_channels_update_payload.json");
  same(ListUploadChannelsResult{}, "upload_channels_list_result.json");
  same(UploadChannelResult{}, "upload_channels_channel_result.json");
  same(ListQuarantineResult{}, "upload_channels_quarantine_result.json");
  same(FetchQuarantineResult{}, "upload_channels_fetch_result.json");
  same(ListShelfResult{}, "upload_channels_shelf_result.json");
}

// Encodes default records, so each expected text lists exactly the members written without
// kOmitEmpty. Adding or removing that flag on a member changes the JSON seen by the other side and
// shows up here.
TEST(UploadChannelRecords, EmptyMembersAreOmittedOrWritten) {
  EXPECT_EQ(Encode(ListUploadChannelsPayload{}), R"({"authority_repo_id":""})");
  EXPECT_EQ(Encode(ListUploadChannelsResult{}), R"({"channels":[]})");
  // invitation_message, kind and require_otp are missing from the text because they are optional
  // and empty.
  EXPECT_EQ(Encode(UploadChannelSummary{}),
            R"({"channel_id":"","authority_repo_id":"","upload_repo_id":"","alias":"","slug":"",)"
            R"("state":"","recipients":[],"collision_policy":"","updated_at":""})");
  // Of the twelve members just five remain; the seven optional ones disappear, among them
  // recipient_deliveries at zero.
  EXPECT_EQ(Encode(UploadChannelResult{}),
            R"({"channel_id":"","alias":"","slug":"","state":"","upload_repo_id":""})");
  EXPECT_EQ(Encode(ListQuarantineResult{}), R"({"items":[]})");
  // Zeros are written here because neither number is optional; compare ShelfItem below, where size
  // and revision vanish at zero.
  EXPECT_EQ(Encode(QuarantineItem{}),
            R"({"upload_id":"","original_name":"","size":0,"received_at":"","remaining_hours":0})");
  // Empty bytes are written as an empty string, not as null.
  EXPECT_EQ(Encode(FetchQuarantineResult{}),
            R"({"upload_id":"","original_name":"","payload":"","remaining_hours":0})");
  EXPECT_EQ(Encode(ShelfItem{}),
            R"({"upload_id":"","repo_path":"","original_name":"","accepted_at":""})");
  EXPECT_EQ(Encode(ListShelfResult{}), R"({"channel_id":"","items":[]})");
}

TEST(UploadChannelRecords, SuccessResultsRoundTrip) {
  // The fixture's state is "active", which suits create and update as it stands; revoke and delete
  // need the altered copies below.
  const UploadChannelResult channel =
      Load<UploadChannelResult>("upload_channels_channel_result.json");
  ExpectSuccessRoundTrip(kListUploadChannels,
                         Load<ListUploadChannelsResult>("upload_channels_list_result.json"));
  ExpectSuccessRoundTrip(kCreateUploadChannel, channel);
  ExpectSuccessRoundTrip(kUpdateUploadChannel, channel);
  UploadChannelResult revoked = channel;
  // Without this the revoke result would be refused, as that ticket type accepts no other state.
  revoked.state = kChannelRevoked;
  ExpectSuccessRoundTrip(kRevokeUploadChannel, revoked);
  UploadChannelResult deleted = channel;
  deleted.state = kChannelDeleted;
  // Shows that a delete result survives without an upload repository; the same gap in a revoke
  // result is a failure.
  deleted.upload_repo_id.clear();
  ExpectSuccessRoundTrip(kDeleteUploadChannel, deleted);
  ExpectSuccessRoundTrip(kListQuarantine,
                         Load<ListQuarantineResult>("upload_channels_quarantine_result.json"));
  // Aggregate initialisation sets upload_id, the record's single member.
  ExpectSuccessRoundTrip(kHideQuarantine, HideQuarantineResult{std::string(kUpload)});
  ExpectSuccessRoundTrip(kFetchQuarantine,
                         Load<FetchQuarantineResult>("upload_channels_fetch_result.json"));
  ExpectSuccessRoundTrip(kListShelf, Load<ListShelfResult>("upload_channels_shelf_result.json"));
}

TEST(UploadChannelRecords, TicketsRoundTrip) {
  // Serves revoke, delete and the shelf listing, whose payloads have the same single member.
  const std::string id = R"({"channel_id":"8d2e6a40-7c1b-4f3e-a9d0-112233445566"})";
  const std::string upload = R"({"upload_id":"a1b2c3d4-e5f6-4789-8abc-def012345678"})";
  // Written without spaces and in member order, the form in which the record itself is encoded.
  ExpectTicketRoundTrip(
      kListUploadChannels,
      R"({"include_invitations":true,"authority_repo_id":"5f0c1f3e-2b7a-4c1d-9e8f-0a1b2c3d4e5f"})");
  ExpectTicketRoundTrip(kCreateUploadChannel,
                        Compact(Fixture("upload_channels_create_payload.json")));
  ExpectTicketRoundTrip(kUpdateUploadChannel,
                        Compact(Fixture("upload_channels_update_payload.json")));
  ExpectTicketRoundTrip(kRevokeUploadChannel, id);
  ExpectTicketRoundTrip(kDeleteUploadChannel, id);
  // The smallest valid payload: an object is present but has no members.
  ExpectTicketRoundTrip(kListQuarantine, "{}");
  ExpectTicketRoundTrip(kHideQuarantine, upload);
  ExpectTicketRoundTrip(kFetchQuarantine, upload);
  ExpectTicketRoundTrip(kListShelf, id);
}

TEST(UploadChannelTickets, SmallPayloads) {
  // The rows give a name, a ticket type, raw JSON and the expected failure. Several cover the
  // forms of a UUID: 32 digits without hyphens and a "URN:UUID:" prefix pass, an underscore for a
  // hyphen fails on format, and an id two digits short fails with length 34. "revoke unknown
  // member" also has a bad id, so it shows that decoding failures come first. Empty text is a
  // missing payload, yet "null" is accepted for the quarantine listing.
  const RawCase cases[] = {
      {"list", kListUploadChannels, R"({"authority_repo_id":"5f0c1f3e2b7a4c1d9e8f0a1b2c3d4e5f"})",
       ""},
      {"list bad repo", kListUploadChannels, R"({"include_invitations":true})",
       "LIST_UPLOAD_CHANNELS payload.authority_repo_id must be UUID: invalid UUID length: 0"},
      {"list empty", kListUploadChannels, "", "LIST_UPLOAD_CHANNELS payload: payload is required"},
      {"revoke bad channel", kRevokeUploadChannel, R"({"channel_id":"x"})",
       "REVOKE_UPLOAD_CHANNEL payload.channel_id must be UUID: invalid UUID length: 1"},
      {"revoke unknown member", kRevokeUploadChannel, R"({"channel_id":"x","why":"done"})",
       R"(REVOKE_UPLOAD_CHANNEL payload: json: unknown field "why")"},
      {"delete", kDeleteUploadChannel, R"({"Channel_ID":"8d2e6a40-7c1b-4f3e-a9d0-112233445566"})",
       ""},
      {"delete bad channel", kDeleteUploadChannel,
       R"({"channel_id":"8d2e6a40-7c1b-4f3e-a9d0_112233445566"})",
       "DELETE_UPLOAD_CHANNEL payload.channel_id must be UUID: invalid UUID format"},
      {"list quarantine", kListQuarantine, "{}", ""},
      {"list quarantine null", kListQuarantine, "null", ""},
      {"list quarantine with a member", kListQuarantine, R"({"channel_id":"x"})",
       R"(LIST_QUARANTINE payload: json: unknown field "channel_id")"},
      {"list quarantine empty", kListQuarantine, "",
       "LIST_QUARANTINE payload: payload is required"},
      {"hide", kHideQuarantine, R"({"upload_id":"a1b2c3d4-e5f6-4789-8abc-def012345678"})", ""},
      {"hide bad upload", kHideQuarantine, R"({"upload_id":""})",
       "HIDE_QUARANTINE payload.upload_id must be UUID: invalid UUID length: 0"},
      {"hide trailing text", kHideQuarantine, R"({"upload_id":""} x)",
       "HIDE_QUARANTINE payload: invalid character 'x' looking for beginning of value"},
      {"fetch", kFetchQuarantine,
       R"({"upload_id":"URN:UUID:a1b2c3d4-e5f6-4789-8abc-def012345678"})", ""},
      {"fetch bad upload", kFetchQuarantine,
       R"({"upload_id":"urn:uuix:a1b2c3d4-e5f6-4789-8abc-def012345678"})",
       R"(FETCH_QUARANTINE payload.upload_id must be UUID: invalid urn prefix: "urn:uuix:")"},
      {"shelf", kListShelf, R"({"channel_id":"8d2e6a40-7c1b-4f3e-a9d0-112233445566"})", ""},
      {"shelf bad channel", kListShelf, R"({"channel_id":"8d2e6a40-7c1b-4f3e-a9d0-1122334455"})",
       "LIST_SHELF payload.channel_id must be UUID: invalid UUID length: 34"},
      {"shelf two values", kListShelf, R"({} [])", "LIST_SHELF payload: multiple JSON values"},
  };
  // EXPECT_EQ lets the remaining rows run after a failure, and the name tells which row it was.
  for (const RawCase& c : cases) EXPECT_EQ(PayloadError(c.type, c.json), c.want) << c.name;
}

TEST(UploadChannelTickets, CreatePayload) {
  using P = CreateUploadChannelPayload;
  // Starts from a valid fixture, so the stated failure comes from the lambda's change alone.
  // Failures of the declaration carry the ticket's prefix, while the resend rule's text stands
  // without one. An empty collision policy passes, but "allow" does not. The slug "forms-2024 "
  // fails for its trailing space, and a recipient has to be a bare address without a display name.
  ExpectPayloads<P>(
      kCreateUploadChannel, Load<P>("upload_channels_create_payload.json"),
      {
          {"fixture", [](P&) {}, ""},
          // kind and require_otp are the service's business.
          {"any kind", [](P& p) { p.kind = "Whatever"; }, ""},
          {"no kind, no otp",
           [](P& p) {
             // Clears both members at once, since neither an empty kind nor a missing one-time
             // password requirement is a failure.
             p.kind.clear();
             p.require_otp = false;
           },
           ""},
          {"empty collision policy", [](P& p) { p.collision_policy.clear(); }, ""},
          {"collision policy allow", [](P& p) { p.collision_policy = "allow"; },
           "CREATE_UPLOAD_CHANNEL payload: collision_policy must be deny"},
          {"resend", [](P& p) { p.resend_invitations = true; },
           "resend requires an existing shelf"},
          // The declaration comes first.
          {"resend without management",
           [](P& p) {
             // Breaks two rules: a create may not resend, and resending needs management. The
             // expected text is the declaration's, which proves that its check runs first.
             p.resend_invitations = true;
             p.manage_invitations = false;
           },
           "CREATE_UPLOAD_CHANNEL payload: invitation options require explicit support"},
          {"no recipients", [](P& p) { p.recipients.clear(); },
           "CREATE_UPLOAD_CHANNEL payload: upload channel requires a recipient list"},
          {"bad authority repo", [](P& p) { p.authority_repo_id = "repo"; },
           "CREATE_UPLOAD_CHANNEL payload: authority_repo_id must be UUID: invalid UUID length: 4"},
          {"slug not normalised", [](P& p) { p.slug = "forms-2024 "; },
           "CREATE_UPLOAD_CHANNEL payload: slug must be normalized"},
          {"bad recipient", [](P& p) { p.recipients[1] = "Grace <grace@example.org>"; },
           "CREATE_UPLOAD_CHANNEL payload: recipient address is invalid"},
      });

  // Empty text stands for a missing payload; it fails while decoding, before any field is tested.
  const Ticket empty = TicketOf(kCreateUploadChannel, "");
  EXPECT_EQ(TextOf(empty.Validate()), "CREATE_UPLOAD_CHANNEL payload: payload is required");
  // The prefix must wrap the failure and not replace it, so that callers can still recognise
  // ErrPayloadRequired by identity instead of by text.
  EXPECT_TRUE(empty.Validate().is(ErrPayloadRequired));
}

TEST(UploadChannelTickets, UpdatePayload) {
  using P = UpdateUploadChannelPayload;
  // The fixture asks to resend invitations and passes, which is the difference from create.
  // Turning management off then makes that same request a failure. The id "{x}" is reported by its
  // length of 3.
  ExpectPayloads<P>(kUpdateUploadChannel, Load<P>("upload_channels_update_payload.json"),
                    {
                        {"fixture: resending is fine on update", [](P&) {}, ""},
                        {"bad channel", [](P& p) { p.channel_id = "{x}"; },
                         "UPDATE_UPLOAD_CHANNEL payload.channel_id must be UUID: invalid UUID "
                         "length: 3"},
                        {"bad channel before bad declaration",
                         [](P& p) {
                           // Both the id and the recipients are made invalid; the expected text
                           // names the id, since check_update tests it before the declaration.
                           p.channel_id.clear();
                           p.recipients.clear();
                         },
                         "UPDATE_UPLOAD_CHANNEL payload.channel_id must be UUID: invalid UUID "
                         "length: 0"},
                        {"resend without management", [](P& p) { p.manage_invitations = false; },
                         "UPDATE_UPLOAD_CHANNEL payload: invitation options require explicit "
                         "support"},
                        {"duplicate recipients",
                         [](P& p) {
                           // The addresses differ just in letter case, so the duplicate rule must
                           // compare them without regard to it.
                           p.recipients = {"ada@example.org", "ADA@EXAMPLE.ORG"};
                         },
                         "UPDATE_UPLOAD_CHANNEL payload: recipient list contains duplicate "
                         "address"},
                    });
  // The id "x" is wrong too, but the number given for kind already stops decoding, so the type
  // mismatch is what gets reported.
  EXPECT_EQ(PayloadError(kUpdateUploadChannel, R"({"channel_id":"x","kind":7})"),
            "UPDATE_UPLOAD_CHANNEL payload: json: cannot unmarshal number into field kind of type "
            "string");
}

TEST(UploadChannelResults, ListResult) {
  using R = ListUploadChannelsResult;
  // The cases follow the order of check_list_result. The 1025 channels are copies sharing one id,
  // yet the size failure is expected because it is tested before duplicates. A state of "deleted"
  // is refused in a listing. U+0085 is a control character outside ASCII, so the message rule must
  // look beyond the ASCII range. The time "2024-05-01T10:00Z" fails because RFC 3339 requires
  // seconds.
  ExpectResults<R>(
      kListUploadChannels, Load<R>("upload_channels_list_result.json"),
      {
          {"fixture", [](R&) {}, ""},
          {"no channels", [](R& r) { r.channels.clear(); }, ""},
          {"1024 channels",
           [](R& r) {
             // Has to be a copy, not a reference, because clear() on the next line destroys the
             // original.
             const UploadChannelSummary one = r.channels[1];
             r.channels.clear();
             for (int i = 0; i < 1024; ++i) {
               r.channels.push_back(one);
               // Writes i as twelve hex digits, so the last id ends in 0000000003ff. Without
               // distinct ids the duplicate rule would refuse the list before its size could be
               // shown to be valid.
               r.channels.back().channel_id = fmt::format("00000000-0000-4000-8000-{:012x}", i);
             }
           },
           ""},
          {"1025 channels", [](R& r) { r.channels.resize(1025, r.channels[1]); },
           "LIST_UPLOAD_CHANNELS result is too large"},
          {"bad channel", [](R& r) { r.channels[0].channel_id = "c"; },
           "upload channel summary.channel_id must be UUID: invalid UUID length: 1"},
          {"duplicate channel", [](R& r) { r.channels[1].channel_id = kChannel; },
           "LIST_UPLOAD_CHANNELS result contains duplicate channel"},
          {"bad authority repo", [](R& r) { r.channels[1].authority_repo_id.clear(); },
           "upload channel summary.authority_repo_id must be UUID: invalid UUID length: 0"},
          {"bad upload repo", [](R& r) { r.channels[1].upload_repo_id = "u"; },
           "upload channel summary.upload_repo_id must be UUID: invalid UUID length: 1"},
          {"upload repo is the project repo",
           [](R& r) { r.channels[0].upload_repo_id = r.channels[0].authority_repo_id; },
           "upload channel summary must not reuse the project repository"},
          // Exact comparison: the same id in capitals is not caught here.
          {"upload repo is the project repo in capitals",
           [](R& r) { r.channels[0].upload_repo_id = "5F0C1F3E-2B7A-4C1D-9E8F-0A1B2C3D4E5F"; }, ""},
          {"bad alias", [](R& r) { r.channels[0].alias = "a!cme"; },
           "upload channel summary alias is invalid"},
          {"state deleted", [](R& r) { r.channels[0].state = "deleted"; },
           "upload channel summary state is invalid"},
          {"no recipients", [](R& r) { r.channels[1].recipients.clear(); },
           "upload channel summary: upload channel requires a recipient list"},
          {"collision policy rename", [](R& r) { r.channels[1].collision_policy = "rename"; },
           "upload channel summary: collision_policy must be deny"},
          // The summary counts as managed, so its message is allowed.
          {"message without invitations", [](R& r) { r.can_manage_invitations = false; }, ""},
          {"invitation with a control",
           [](R& r) { r.channels[0].invitation_message = "next\u0085line"; },
           "upload channel summary: invitation message contains a control character"},
          {"slug not normalised", [](R& r) { r.channels[0].slug = "forms--2024"; },
           "upload channel summary: slug must be normalized"},
          {"bad updated_at", [](R& r) { r.channels[0].updated_at = "2024-05-01T10:00Z"; },
           "upload channel summary updated_at is invalid"},
      });
  // The channel list is valid, so the failure comes from the unknown name alone; the record has
  // just the longer names such as quarantine_alias.
  EXPECT_EQ(ResultError(kListUploadChannels, R"({"channels":[],"quarantine":""})"),
            R"(LIST_UPLOAD_CHANNELS result: json: unknown field "quarantine")");
}

TEST(UploadChannelResults, ChannelResult) {
  using R = UploadChannelResult;
  // Holds the state "active" and is reused for four ticket types, so that differences in outcome
  // come from the type and the change made.
  const R valid = Load<R>("upload_channels_channel_result.json");
  // Create has the full set of field cases; the other types below repeat just what depends on the
  // type. The slug "status" is refused, whereas "Forms-2024" passes because the result's slug need
  // not be normalized.
  ExpectResults<R>(
      kCreateUploadChannel, valid,
      {
          {"fixture", [](R&) {}, ""},
          {"bad channel", [](R& r) { r.channel_id.clear(); },
           "upload channel result.channel_id must be UUID: invalid UUID length: 0"},
          {"bad alias", [](R& r) { r.alias = "a"; }, "upload channel result alias is invalid"},
          {"bad slug", [](R& r) { r.slug = "status"; }, "upload channel result slug is invalid"},
          {"slug in capitals passes the rule", [](R& r) { r.slug = "Forms-2024"; }, ""},
          {"negative deliveries", [](R& r) { r.recipient_deliveries = -3; },
           "upload channel result recipient_deliveries cannot be negative"},
          {"state revoked", [](R& r) { r.state = kChannelRevoked; },
           "upload channel result state is invalid"},
          {"no upload repo", [](R& r) { r.upload_repo_id.clear(); },
           "upload channel result.upload_repo_id must be UUID: invalid UUID "
           "length: 0"},
          // Not checked: the URLs and the trash repository.
          {"any trash id", [](R& r) { r.trash_repo_id = "not an id"; }, ""},
      });
  // Update expects the same state as create, so the unchanged fixture must pass.
  ExpectResults<R>(kUpdateUploadChannel, valid, {{"active", [](R&) {}, ""}});
  // The unchanged fixture fails here, because "active" is no longer the wanted state once the type
  // is revoke.
  ExpectResults<R>(kRevokeUploadChannel, valid,
                   {
                       {"active after revoke", [](R&) {}, "upload channel result state is invalid"},
                       {"revoked", [](R& r) { r.state = kChannelRevoked; }, ""},
                       {"revoked without upload repo",
                        [](R& r) {
                          // The state is put right first; otherwise the state failure would hide
                          // the missing repository that the case is about.
                          r.state = kChannelRevoked;
                          r.upload_repo_id.clear();
                        },
                        "upload channel result.upload_repo_id must be UUID: invalid UUID "
                        "length: 0"},
                   });
  // The same missing repository that fails for revoke passes for delete, where the check returns
  // before looking at it.
  ExpectResults<R>(kDeleteUploadChannel, valid,
                   {
                       {"active after delete", [](R&) {}, "upload channel result state is invalid"},
                       {"deleted without upload repo",
                        [](R& r) {
                          r.state = kChannelDeleted;
                          r.upload_repo_id.clear();
                        },
                        ""},
                   });
  // The text does not name the revoke ticket, as the prefix is shared by the four channel results.
  EXPECT_EQ(ResultError(kRevokeUploadChannel, ""), "upload channel result: payload is required");
}

TEST(UploadChannelResults, Quarantine) {
  using R = ListQuarantineResult;
  // The numbers show where the rules end: 4096 entries pass and 4097 fail in either list, zero
  // hours pass and -1 fails. A negative size and an entirely empty purged entry pass, since
  // neither has a rule.
  ExpectResults<R>(
      kListQuarantine, Load<R>("upload_channels_quarantine_result.json"),
      {
          {"fixture", [](R&) {}, ""},
          {"empty", [](R& r) { r = R{}; }, ""},
          {"4096 items and purged entries",
           [](R& r) {
             // The added items are copies with the same upload id. They pass because the
             // quarantine listing has no duplicate rule, unlike the channel listing.
             r.items.resize(4096, r.items[0]);
             r.purged.resize(4096, r.purged[0]);
           },
           ""},
          {"4097 items", [](R& r) { r.items.resize(4097, r.items[0]); },
           "LIST_QUARANTINE result is too large"},
          {"4097 purged", [](R& r) { r.purged.resize(4097, r.purged[0]); },
           "LIST_QUARANTINE result is too large"},
          {"purged entries are not checked", [](R& r) { r.purged[0] = QuarantinePurged{}; }, ""},
          {"bad upload id", [](R& r) { r.items[0].upload_id = "1"; },
           "quarantine item.upload_id must be UUID: invalid UUID length: 1"},
          {"no name", [](R& r) { r.items[0].original_name.clear(); }, "quarantine item is invalid"},
          {"zero hours left", [](R& r) { r.items[0].remaining_hours = 0; }, ""},
          {"negative hours", [](R& r) { r.items[0].remaining_hours = -1; },
           "quarantine item is invalid"},
          {"negative size is not checked", [](R& r) { r.items[0].size = -1; }, ""},
      });
  // A null list is not what fails here. The name size belongs to an item and is unknown at the
  // level of the result.
  EXPECT_EQ(ResultError(kListQuarantine, R"({"items":null,"size":1})"),
            R"(LIST_QUARANTINE result: json: unknown field "size")");

  // The result is a single id, so one valid and one invalid value cover its rule.
  ExpectResults<HideQuarantineResult>(
      kHideQuarantine, HideQuarantineResult{std::string(kUpload)},
      {
          {"valid", [](HideQuarantineResult&) {}, ""},
          {"bad upload", [](HideQuarantineResult& r) { r.upload_id = "u"; },
           "HIDE_QUARANTINE result.upload_id must be UUID: invalid UUID length: 1"},
      });
  // Valid JSON of the wrong kind is a decoding failure, not a missing payload.
  EXPECT_EQ(ResultError(kHideQuarantine, "true"),
            "HIDE_QUARANTINE result: json: cannot unmarshal bool into value of type object");

  using F = FetchQuarantineResult;
  // An empty file may be fetched, but it must have a name. The missing name and the negative hours
  // share one text, while a bad id is named separately because it is checked on its own.
  ExpectResults<F>(
      kFetchQuarantine, Load<F>("upload_channels_fetch_result.json"),
      {
          {"fixture", [](F&) {}, ""},
          {"empty payload", [](F& f) { f.payload.clear(); }, ""},
          {"bad upload", [](F& f) { f.upload_id = "upload"; },
           "FETCH_QUARANTINE result.upload_id must be UUID: invalid UUID length: 6"},
          {"no name", [](F& f) { f.original_name.clear(); }, "FETCH_QUARANTINE result is invalid"},
          {"negative hours", [](F& f) { f.remaining_hours = -1; },
           "FETCH_QUARANTINE result is invalid"},
      });
  // The payload has seven characters, which is not a multiple of four, so the padded base64 form
  // is broken.
  const std::string bad_base64 =
      R"({"upload_id":"a1b2c3d4-e5f6-4789-8abc-def012345678","original_name":"a","payload":"WDVPIVA"})";
  // Compares just the beginning: the failure must come from decoding and carry the prefix, while
  // the wording after it is left open. The streamed text shows the whole failure if the test
  // breaks.
  EXPECT_TRUE(
      ResultError(kFetchQuarantine, bad_base64).starts_with("FETCH_QUARANTINE result: json: "))
      << ResultError(kFetchQuarantine, bad_base64);
}

// The base64 text of `bytes` letters Z, made without encoding them one by one.
std::string base64_of_zs(std::size_t bytes) {
  // Base64 turns three bytes into four characters, so a run of one letter repeats this group.
  // Doubling the text reaches about 89 million characters in some 25 steps.
  std::string text = "Wlpa";  // "ZZZ"
  while (text.size() < bytes / 3 * 4) text += text;
  // Doubling may overshoot, so the text is cut to the whole groups. For 7 bytes that is 7 / 3 * 4
  // = 8 characters; for fewer than 3 bytes nothing is left.
  text.resize(bytes / 3 * 4);
  // One byte left over gives two characters and two signs of padding, two bytes give three and
  // one. So 7 bytes end in "Wg==" and 5 bytes in "Wlo=".
  if (bytes % 3 == 1) text += "Wg==";
  if (bytes % 3 == 2) text += "Wlo=";
  return text;
}

// The limit is on the decoded bytes: 64 MiB pass, one byte more does not.
TEST(UploadChannelResults, FetchPayloadLimit) {
  // Tests the helper against the real encoder before relying on it. The sizes 5 and 7 leave
  // remainders of 2 and 1, the two cases used below; ASSERT stops the test if either is wrong.
  ASSERT_EQ(base64_of_zs(5), base::Base64Encode("ZZZZZ"));
  ASSERT_EQ(base64_of_zs(7), base::Base64Encode("ZZZZZZZ"));
  // Joins the JSON by hand, so the large payload goes straight to the decoder without building a
  // record and encoding it first.
  auto fetch_result = [](std::size_t bytes) {
    return R"({"upload_id":"a1b2c3d4-e5f6-4789-8abc-def012345678","original_name":"a",)"
           R"("payload":")" +
           base64_of_zs(bytes) + R"(","remaining_hours":1})";
  };
  // 67,108,864 bytes leave a remainder of 1 when divided by 3, so the text has 89,478,484 + 4
  // characters.
  EXPECT_EQ(ResultError(kFetchQuarantine, fetch_result(kMaxQuarantinePayloadBytes)), "");
  // One byte more leaves a remainder of 2 and gives a text of the same length. Just the decoded
  // size tells the two apart, so a limit on the encoded text could not pass both expectations.
  EXPECT_EQ(ResultError(kFetchQuarantine, fetch_result(kMaxQuarantinePayloadBytes + 1)),
            "FETCH_QUARANTINE result is invalid");
}

TEST(UploadChannelResults, Shelf) {
  using R = ListShelfResult;
  // An empty shelf is valid. The label "items[]" in the id failure is fixed text and does not say
  // which item was wrong, while the other item rules share one text.
  ExpectResults<R>(
      kListShelf, Load<R>("upload_channels_shelf_result.json"),
      {
          {"fixture", [](R&) {}, ""},
          {"no items", [](R& r) { r.items.clear(); }, ""},
          {"bad channel", [](R& r) { r.channel_id.clear(); },
           "LIST_SHELF result.channel_id must be UUID: invalid UUID length: 0"},
          {"bad upload id", [](R& r) { r.items[0].upload_id = "x"; },
           "LIST_SHELF result.items[].upload_id must be UUID: invalid UUID length: 1"},
          {"no repo path", [](R& r) { r.items[0].repo_path.clear(); },
           "LIST_SHELF item is invalid"},
          {"negative size", [](R& r) { r.items[0].size = -1; }, "LIST_SHELF item is invalid"},
          {"negative revision", [](R& r) { r.items[0].revision = -1; },
           "LIST_SHELF item is invalid"},
          {"nothing else is checked",
           [](R& r) {
             // Changes three members at once to values that would fail if they were checked: no
             // name, a digest that is no digest and a time that is no time.
             r.items[0].original_name.clear();
             r.items[0].sha256 = "?";
             r.items[0].accepted_at = "later";
           },
           ""},
      });
  // size and revision are absent too and decode as a valid zero, and accepted_at is not checked,
  // so the missing repo_path is what fails.
  EXPECT_EQ(
      ResultError(kListShelf, R"({"channel_id":"8d2e6a40-7c1b-4f3e-a9d0-112233445566",)"
                              R"("items":[{"upload_id":"a1b2c3d4-e5f6-4789-8abc-def012345678",)"
                              R"("accepted_at":"x"}]})"),
      "LIST_SHELF item is invalid");
}

}  // namespace
}  // namespace torvex::control::v1::family_testing
