/*
 * Pins down the JSON form of the public share records and the exact error text of their checks.
 * The first tests encode and decode records directly; the later ones send payloads and results
 * through the checks of a given ticket type. Most rule cases start from a fixture that is valid
 * for its type, change a few members and name the expected error, where an empty string means
 * acceptance. Cases that break two rules at once fix the order of the checks, so reordering checks
 * can fail a test even if the same inputs are still refused.
 */
#include "pkg/control/v1/public_shares.hpp"

#include <gtest/gtest.h>

#include "pkg/control/v1/family_testing.hpp"
#include "pkg/control/v1/messages.hpp"

namespace torvex::control::v1::family_testing {
namespace {

// The channel of the first share in the list fixture: the duplicate case below gives it to the
// second share and expects a clash.
constexpr std::string_view kChannel = "8d2e6a40-7c1b-4f3e-a9d0-112233445566";
// A well-formed UUID that differs from the share result's channel, so a case using it fails on the
// mismatch and not on the UUID format.
constexpr std::string_view kOtherChannel = "0e9d8c7b-6a59-4837-8261-5f4e3d2c1b0a";
// An Argon2id verifier that the declaration rule accepts. Cases that set it are therefore refused,
// if at all, for how it combines with other members.
constexpr std::string_view kVerifier =
    "$argon2id$v=19$m=65536,t=3,p=4$c2FsdHNhbHRzYWx0c2FsdA$"
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

// The fixtures are written by hand in the members' order with every member
// set; reading and writing them again must give the same bytes.
TEST(PublicShareRecords, FixturesRoundTripInMemberOrder) {
  // The texts are compared, not the structs, because two equal structs would not reveal a changed
  // order in json_members.
  EXPECT_EQ(Encode(Load<CreatePublicSharePayload>("public_shares_create_payload.json")),
            Compact(Fixture("public_shares_create_payload.json")));
  EXPECT_EQ(Encode(Load<UpdatePublicSharePayload>("public_shares_update_payload.json")),
            Compact(Fixture("public_shares_update_payload.json")));
  EXPECT_EQ(Encode(Load<ListPublicSharesResult>("public_shares_list_result.json")),
            Compact(Fixture("public_shares_list_result.json")));
  EXPECT_EQ(Encode(Load<PublicShareResult>("public_shares_share_result.json")),
            Compact(Fixture("public_shares_share_result.json")));
}

// Default-constructed records show which members vanish when empty. Adding or removing an omit
// option in a json_members function changes one of these strings.
TEST(PublicShareRecords, EmptyMembersAreOmittedOrWritten) {
  EXPECT_EQ(Encode(ListPublicSharesPayload{}), R"({"repo_id":""})");
  EXPECT_EQ(Encode(RevokePublicSharePayload{}), R"({"channel_id":""})");
  EXPECT_EQ(Encode(ListPublicSharesResult{}), R"({"shares":null})");
  EXPECT_EQ(Encode(PublicShareResult{}), R"({"channel_id":"","alias":"","slug":"","state":""})");
  // Shows channel_id ahead of the inherited declaration members and keep_password dropped because
  // it is false. The declaration's empty object_map is written as null.
  EXPECT_EQ(Encode(UpdatePublicSharePayload{}),
            R"({"channel_id":"","repo_id":"","source_root":"","slug":"","object_map":null})");
  // The empty optional share is left out entirely, which is the form a delete receipt takes.
  PublicShareStateReceipt receipt;
  EXPECT_EQ(Encode(receipt), R"({"realm_id":"","repo_id":"","repo_display_name":""})");
  // A listed share without objects shows an empty map, not a missing one.
  EXPECT_EQ(Encode(PublicShareSummary{}),
            R"({"channel_id":"","repo_id":"","alias":"","slug":"","state":"",)"
            R"("source_root":"","object_map":[],"updated_at":""})");
}

// One fixture serves the four mutations. Create and update both report an active share, so they
// can use it unchanged; revoke and delete need the adapted copies made below.
TEST(PublicShareRecords, SuccessResultsRoundTrip) {
  const PublicShareResult share = Load<PublicShareResult>("public_shares_share_result.json");
  ExpectSuccessRoundTrip(kListPublicShares,
                         Load<ListPublicSharesResult>("public_shares_list_result.json"));
  ExpectSuccessRoundTrip(kCreatePublicShare, share);
  ExpectSuccessRoundTrip(kUpdatePublicShare, share);

  // The state appears twice, in the result and in the receipt's share, and the two must agree, so
  // both are changed. The arrows rely on the fixture having both optionals set; dereferencing an
  // empty one is undefined behaviour.
  PublicShareResult revoked = share;
  revoked.state = kShareRevoked;
  revoked.state_receipt->share->state = kShareRevoked;
  ExpectSuccessRoundTrip(kRevokePublicShare, revoked);

  PublicShareResult deleted = share;
  deleted.state = kShareDeleted;
  // A deleted share has no live item to show, so the share is removed while the receipt keeps its
  // realm and repository identity.
  deleted.state_receipt->share.reset();
  ExpectSuccessRoundTrip(kDeletePublicShare, deleted);
}

// The literals are compact and follow the members' order, matching what the encoder writes. The
// delete payload leaves out include_state, since false is not written.
TEST(PublicShareRecords, TicketsRoundTrip) {
  ExpectTicketRoundTrip(
      kListPublicShares,
      R"({"include_invitations":true,"repo_id":"5f0c1f3e-2b7a-4c1d-9e8f-0a1b2c3d4e5f"})");
  ExpectTicketRoundTrip(kCreatePublicShare, Compact(Fixture("public_shares_create_payload.json")));
  ExpectTicketRoundTrip(kUpdatePublicShare, Compact(Fixture("public_shares_update_payload.json")));
  ExpectTicketRoundTrip(
      kRevokePublicShare,
      R"({"channel_id":"8d2e6a40-7c1b-4f3e-a9d0-112233445566","include_state":true})");
  ExpectTicketRoundTrip(kDeletePublicShare,
                        R"({"channel_id":"8d2e6a40-7c1b-4f3e-a9d0-112233445566"})");
}

// Covers input that cannot be decoded, before rules on the values matter. Unknown members are
// refused at the top level and inside object_map entries alike, and a second JSON value after a
// complete first one is an error too.
TEST(PublicShareTickets, DecodingFailuresCarryTheTypePrefix) {
  // Each entry holds a name for the failure message, the ticket type, the raw payload and the full
  // expected error.
  const RawCase cases[] = {
      {"list empty", kListPublicShares, "", "LIST_PUBLIC_SHARES payload: payload is required"},
      {"create unknown member", kCreatePublicShare, R"({"repo_id":"x","colour":1})",
       R"(CREATE_PUBLIC_SHARE payload: json: unknown field "colour")"},
      {"create nested unknown member", kCreatePublicShare,
       R"({"object_map":[{"public_id":"a","extra":true}]})",
       R"(CREATE_PUBLIC_SHARE payload: json: unknown field "extra")"},
      {"update wrong kind", kUpdatePublicShare, R"({"keep_password":"yes"})",
       "UPDATE_PUBLIC_SHARE payload: json: cannot unmarshal string into field keep_password of "
       "type bool"},
      {"revoke two values", kRevokePublicShare, R"({} {})",
       "REVOKE_PUBLIC_SHARE payload: multiple JSON values"},
      {"delete not an object", kDeletePublicShare, "[]",
       "DELETE_PUBLIC_SHARE payload: json: cannot unmarshal array into value of type object"},
  };
  for (const RawCase& c : cases) EXPECT_EQ(PayloadError(c.type, c.json), c.want) << c.name;
  // The empty payload must also be recognisable as ErrPayloadRequired, so that code can test for
  // the error itself and need not match its text.
  EXPECT_TRUE(TicketOf(kListPublicShares, "").Validate().is(ErrPayloadRequired));
}

// These ids go through a lenient UUID parse: capitals and surrounding braces are accepted. Length
// is judged before format: "nope" is reported with length 4, while the 36-character id ending in g
// has a valid length and fails on its format.
TEST(PublicShareTickets, ListAndChannelPayloads) {
  const RawCase cases[] = {
      {"list", kListPublicShares, R"({"repo_id":"5F0C1F3E-2B7A-4C1D-9E8F-0A1B2C3D4E5F"})", ""},
      {"list bad repo", kListPublicShares, R"({"repo_id":"nope"})",
       "LIST_PUBLIC_SHARES payload.repo_id must be UUID: invalid UUID length: 4"},
      {"list no repo", kListPublicShares, R"({"include_invitations":true})",
       "LIST_PUBLIC_SHARES payload.repo_id must be UUID: invalid UUID length: 0"},
      {"revoke", kRevokePublicShare, R"({"channel_id":"8d2e6a40-7c1b-4f3e-a9d0-112233445566"})",
       ""},
      {"revoke bad channel", kRevokePublicShare,
       R"({"channel_id":"8d2e6a40-7c1b-4f3e-a9d0-11223344556g"})",
       "REVOKE_PUBLIC_SHARE payload.channel_id must be UUID: invalid UUID format"},
      {"delete", kDeletePublicShare, R"({"channel_id":"{8d2e6a40-7c1b-4f3e-a9d0-112233445566}"})",
       ""},
      {"delete bad channel", kDeletePublicShare, R"({"include_state":true})",
       "DELETE_PUBLIC_SHARE payload.channel_id must be UUID: invalid UUID length: 0"},
  };
  // PayloadError gives an empty string for an accepted payload, so the same comparison serves the
  // good and the bad cases.
  for (const RawCase& c : cases) EXPECT_EQ(PayloadError(c.type, c.json), c.want) << c.name;
}

// The fixture is an open share with a password, as the "closed with password" case shows: adding
// one recipient is enough to make it refused.
TEST(PublicShareTickets, CreatePayload) {
  using P = CreatePublicSharePayload;
  const P base = Load<P>("public_shares_create_payload.json");
  // The base is const and each case receives a mutable P, so a change made by one case does not
  // carry over to the next.
  ExpectPayloads<P>(
      kCreatePublicShare, base,
      {
          {"fixture", [](P&) {}, ""},
          {"resend on a closed managed share",
           [](P& p) {
             // The password goes first because a closed share may not carry one. With that
             // conflict removed, the refusal can be put down to the resend flag.
             p.password_hash.clear();
             p.recipients = {"ada@example.org"};
             p.resend_invitations = true;
           },
           "create cannot resend invitations"},
          // Checked before the declaration, whose own rule would refuse this.
          {"resend without management",
           [](P& p) {
             // The expected text has no ticket type in front, unlike the declaration errors below,
             // which shows that create's own resend rule answered.
             p.manage_invitations = false;
             p.resend_invitations = true;
           },
           "create cannot resend invitations"},
          {"non-canonical repo id",
           [](P& p) { p.repo_id = "5F0C1F3E-2B7A-4C1D-9E8F-0A1B2C3D4E5F"; },
           "CREATE_PUBLIC_SHARE payload: repo_id must be a canonical UUID"},
          {"closed with password", [](P& p) { p.recipients = {"ada@example.org"}; },
           "CREATE_PUBLIC_SHARE payload: closed share cannot carry a shared password"},
          {"bad verifier", [](P& p) { p.password_hash = "$argon2i$v=19$m=1,t=1,p=1$x$y"; },
           "CREATE_PUBLIC_SHARE payload: password_hash is not a bounded Argon2id verifier"},
          {"object outside the source root", [](P& p) { p.object_map[1].repo_path = "docsx/a"; },
           "CREATE_PUBLIC_SHARE payload: object_map[1].repo_path is outside source_root"},
          {"slug not normalised", [](P& p) { p.slug = "Q3-Review"; },
           "CREATE_PUBLIC_SHARE payload: slug must be normalized"},
          {"control in invitation", [](P& p) { p.invitation_message = "ring\a"; },
           "CREATE_PUBLIC_SHARE payload: invitation message contains a control character"},
          {"no objects", [](P& p) { p.object_map.clear(); }, ""},
      });
}

// This fixture is a closed share that resends invitations, which update allows and create does
// not. Cases about passwords must therefore open the share first.
TEST(PublicShareTickets, UpdatePayload) {
  using P = UpdatePublicSharePayload;
  const P base = Load<P>("public_shares_update_payload.json");
  // Turns the fixture into a valid open share. Clearing the recipients alone is not enough,
  // because a resend requires a closed share; that half-done change is a case of its own below.
  auto open = [](P& p) {
    p.recipients.clear();
    p.resend_invitations = false;
  };
  ExpectPayloads<P>(
      kUpdatePublicShare, base,
      {
          {"fixture: closed share resending", [](P&) {}, ""},
          {"bad channel", [](P& p) { p.channel_id = "8d2e6a40"; },
           "UPDATE_PUBLIC_SHARE payload.channel_id must be UUID: invalid UUID length: 8"},
          // The channel is looked at before the declaration.
          {"bad channel and bad declaration",
           [](P& p) {
             // Both ids are now empty and both would be refused. The expected error names
             // channel_id with length 0, so a check that began with the declaration would fail
             // here.
             p.channel_id.clear();
             p.repo_id.clear();
           },
           "UPDATE_PUBLIC_SHARE payload.channel_id must be UUID: invalid UUID length: 0"},
          {"resend on an open share", [](P& p) { p.recipients.clear(); },
           "UPDATE_PUBLIC_SHARE payload: resend requires a closed share"},
          {"duplicate recipient",
           [](P& p) {
             // The second address differs from the first in letter case and surrounding spaces
             // alone, and still counts as a duplicate.
             p.recipients = {"ada@example.org", " ADA@example.org "};
           },
           "UPDATE_PUBLIC_SHARE payload: recipient list contains duplicate address"},
          {"keep password on an open share",
           [&](P& p) {
             // The accepted use of keep_password: no recipients and no new verifier, so there is a
             // single answer to which password applies.
             open(p);
             p.keep_password = true;
           },
           ""},
          {"keep password on a closed share", [](P& p) { p.keep_password = true; },
           "UPDATE_PUBLIC_SHARE keep_password requires an open declaration without a new "
           "verifier"},
          {"new verifier on an open share",
           [&](P& p) {
             // Without keep_password a new verifier is fine on an open share. This is the
             // counterpart to the next case, which adds just the flag.
             open(p);
             p.password_hash = kVerifier;
           },
           ""},
          // The declaration rule accepts the verifier; keep_password refuses it.
          {"keep password with a new verifier",
           [&](P& p) {
             // Opening the share rules out the closed-share error, leaving the clash between
             // keeping the old password and bringing a new one.
             open(p);
             p.password_hash = kVerifier;
             p.keep_password = true;
           },
           "UPDATE_PUBLIC_SHARE keep_password requires an open declaration without a new "
           "verifier"},
          // The declaration decides first.
          {"keep password with a closed share and a verifier",
           [](P& p) {
             // The recipients stay, so the share is closed and breaks two rules: a closed share
             // cannot carry a password, and keep_password needs an open one. The first is the one
             // reported.
             p.password_hash = kVerifier;
             p.keep_password = true;
           },
           "UPDATE_PUBLIC_SHARE payload: closed share cannot carry a shared password"},
      });
}

// The fixture needs at least two shares, since cases index both entry 0 and entry 1. State and
// channel are compared exactly, while the alias passes after trimming and lower-casing.
TEST(PublicShareResults, ListResult) {
  using R = ListPublicSharesResult;
  const R base = Load<R>("public_shares_list_result.json");
  // In the 1025 case the added entries are copies of one share and so repeat its channel, yet the
  // expected error is the size. The size limit is thus checked ahead of the duplicates.
  ExpectResults<R>(
      kListPublicShares, base,
      {
          {"fixture", [](R&) {}, ""},
          {"no shares", [](R& r) { r.shares.clear(); }, ""},
          {"1024 shares",
           [](R& r) {
             // Has to be a copy and not a reference, because clear() on the next line destroys the
             // element it comes from.
             const PublicShareSummary one = r.shares[1];
             r.shares.clear();
             // Exactly kMaxListedPublicShares entries, the largest list that is accepted.
             for (int i = 0; i < 1024; ++i) {
               r.shares.push_back(one);
               // Gives each copy its own channel, or the duplicate check would refuse the list.
               // The index is padded to 12 hex digits, so 10 ends in 00000000000a and 1023 in
               // 0000000003ff, and the id keeps its 36 characters.
               r.shares.back().channel_id = fmt::format("00000000-0000-4000-8000-{:012x}", i);
             }
           },
           ""},
          {"1025 shares", [](R& r) { r.shares.resize(1025, r.shares[1]); },
           "LIST_PUBLIC_SHARES result is too large"},
          {"bad channel", [](R& r) { r.shares[1].channel_id = "x"; },
           "public share summary.channel_id must be UUID: invalid UUID length: 1"},
          {"duplicate channel", [](R& r) { r.shares[1].channel_id = kChannel; },
           "LIST_PUBLIC_SHARES result contains duplicate channel"},
          // Channels are compared as written.
          {"same channel in capitals",
           [](R& r) { r.shares[1].channel_id = "8D2E6A40-7C1B-4F3E-A9D0-112233445566"; }, ""},
          {"bad alias", [](R& r) { r.shares[0].alias = "-acme"; },
           "public share summary alias is invalid"},
          // The alias rule lower-cases and trims; the summary check asks only
          // that it passes.
          {"alias in capitals", [](R& r) { r.shares[0].alias = " ACME "; }, ""},
          {"state deleted", [](R& r) { r.shares[1].state = "deleted"; },
           "public share summary state is invalid"},
          {"state in capitals", [](R& r) { r.shares[0].state = "Active"; },
           "public share summary state is invalid"},
          {"invitation with a control",
           [](R& r) { r.shares[0].invitation_message = "tab\tok but \x1b not"; },
           "invitation message contains a control character"},
          {"object outside the source root",
           [](R& r) { r.shares[0].object_map[0].repo_path = "docsx/a.txt"; },
           "public share summary: object_map[0].repo_path is outside source_root"},
          {"slug not normalised", [](R& r) { r.shares[1].slug = "Old-Drafts"; },
           "public share summary: slug must be normalized"},
          {"do-not-follow zero", [](R& r) { r.shares[0].do_not_follow = 0; },
           "public share summary: do-not-follow must be at least 1"},
          {"non-canonical repo",
           [](R& r) { r.shares[0].repo_id = "5F0C1F3E-2B7A-4C1D-9E8F-0A1B2C3D4E5F"; },
           "public share summary: repo_id must be a canonical UUID"},
          // A summary is never asked about a verifier: password_protected is
          // only a flag.
          {"password protected closed share", [](R& r) { r.shares[0].password_protected = true; },
           ""},
          {"bad updated_at", [](R& r) { r.shares[1].updated_at = "2024-04-01 08:00:00"; },
           "public share summary updated_at is invalid"},
          {"no updated_at", [](R& r) { r.shares[1].updated_at.clear(); },
           "public share summary updated_at is invalid"},
          // The declaration is checked before the time.
          {"bad declaration and time",
           [](R& r) {
             // An empty time is refused on its own in the case above. Together with an absolute
             // source_root, the path error must be the one that comes out.
             r.shares[1].updated_at.clear();
             r.shares[1].source_root = "/abs";
           },
           "public share summary: source_root is not a canonical repository-relative path"},
      });

  // Decoding errors in a list result carry the ticket type, whereas the four mutations share the
  // prefix "public share result".
  EXPECT_EQ(ResultError(kListPublicShares, ""), "LIST_PUBLIC_SHARES result: payload is required");
  EXPECT_EQ(ResultError(kListPublicShares, R"({"shares":[{"channel":1}]})"),
            R"(LIST_PUBLIC_SHARES result: json: unknown field "channel")");
}

// Checks the result's own members, then the receipt's identity, then that the receipt's share
// describes the same channel, repository, alias, slug and state as the mutation.
TEST(PublicShareResults, ShareResult) {
  using R = PublicShareResult;
  const R base = Load<R>("public_shares_share_result.json");
  // Several cases fix an order. A revoked state also disagrees with the active receipt, but the
  // state error wins. An empty receipt repo_id is an identity error, whereas the all-zero UUID is
  // well formed and is reported as a mismatch. An invitation message, which a listing may carry,
  // is refused in a receipt.
  ExpectResults<R>(
      kCreatePublicShare, base,
      {
          {"fixture", [](R&) {}, ""},
          {"no receipt", [](R& r) { r.state_receipt.reset(); }, ""},
          {"bad channel", [](R& r) { r.channel_id = "urn:uuid:8d2e6a40"; },
           "public share result.channel_id must be UUID: invalid UUID length: 17"},
          {"bad alias", [](R& r) { r.alias = "ac"; }, "public share result alias is invalid"},
          {"bad slug", [](R& r) { r.slug = "a--b"; }, "public share result slug is invalid"},
          {"reserved slug", [](R& r) { r.slug = "admin"; }, "public share result slug is invalid"},
          {"negative deliveries", [](R& r) { r.recipient_deliveries = -1; },
           "public share result recipient_deliveries cannot be negative"},
          {"state revoked after create", [](R& r) { r.state = kShareRevoked; },
           "public share result state is invalid"},
          {"bad receipt realm", [](R& r) { r.state_receipt->realm_id = "realm"; },
           "public share receipt identity is invalid"},
          {"bad receipt repo", [](R& r) { r.state_receipt->repo_id.clear(); },
           "public share receipt identity is invalid"},
          {"receipt without share", [](R& r) { r.state_receipt->share.reset(); },
           "public share receipt content does not match mutation"},
          {"receipt share of another channel",
           [](R& r) { r.state_receipt->share->channel_id = kOtherChannel; },
           "public share receipt content does not match mutation"},
          {"receipt share of another repo",
           [](R& r) { r.state_receipt->repo_id = "00000000-0000-0000-0000-000000000000"; },
           "public share receipt content does not match mutation"},
          {"receipt share with another state",
           [](R& r) { r.state_receipt->share->state = kShareRevoked; },
           "public share receipt content does not match mutation"},
          {"receipt share with another alias",
           [](R& r) { r.state_receipt->share->alias = "acme2"; },
           "public share receipt content does not match mutation"},
          {"receipt share with another slug",
           [](R& r) { r.state_receipt->share->slug = "q4-review"; },
           "public share receipt content does not match mutation"},
          // Compared as written, so letter case counts.
          {"receipt share alias in capitals", [](R& r) { r.state_receipt->share->alias = "ACME"; },
           "public share receipt content does not match mutation"},
          {"receipt share with invitation",
           [](R& r) { r.state_receipt->share->invitation_message = "hello"; },
           "public share receipt content does not match mutation"},
          {"receipt share with a bad object",
           [](R& r) { r.state_receipt->share->object_map[0].public_id = "short"; },
           "public share receipt: object_map[0].public_id has invalid length"},
          {"receipt share with a bad time",
           [](R& r) { r.state_receipt->share->updated_at = "yesterday"; },
           "public share receipt updated_at is invalid"},
      });

  // The fixture passes unchanged for update because update, like create, expects the active state.
  ExpectResults<R>(kUpdatePublicShare, base, {{"update is active", [](R&) {}, ""}});
  // The expected state depends on the ticket type: the same fixture that passes for create is
  // refused here until it says revoked.
  ExpectResults<R>(kRevokePublicShare, base,
                   {
                       {"active after revoke", [](R&) {}, "public share result state is invalid"},
                       {"revoked",
                        [](R& r) {
                          // Changing the outer state alone would leave an active share in the
                          // receipt and end in a mismatch error.
                          r.state = kShareRevoked;
                          r.state_receipt->share->state = kShareRevoked;
                        },
                        ""},
                   });
  // Delete reverses the receipt rule: the other mutations refuse a receipt without a share, while
  // this one refuses a receipt that still has one.
  ExpectResults<R>(kDeletePublicShare, base,
                   {
                       {"active after delete", [](R&) {}, "public share result state is invalid"},
                       {"deleted with a live share", [](R& r) { r.state = kShareDeleted; },
                        "deleted share receipt contains a live item"},
                       {"deleted",
                        [](R& r) {
                          // State and share change together. The case before sets the state alone
                          // and is refused for the live item left in the receipt.
                          r.state = kShareDeleted;
                          r.state_receipt->share.reset();
                        },
                        ""},
                       {"deleted without receipt",
                        [](R& r) {
                          // The receipt as a whole is optional, so a delete result without one is
                          // complete.
                          r.state = kShareDeleted;
                          r.state_receipt.reset();
                        },
                        ""},
                       // The identity is checked even when the share is gone.
                       {"deleted with a bad identity",
                        [](R& r) {
                          // State and share are made right for a delete first, so that the broken
                          // realm_id is the one thing left to refuse.
                          r.state = kShareDeleted;
                          r.state_receipt->share.reset();
                          r.state_receipt->realm_id = "x";
                        },
                        "public share receipt identity is invalid"},
                   });

  EXPECT_EQ(ResultError(kDeletePublicShare, ""), "public share result: payload is required");
  // The receipt's member is called share, so "shares" is unknown. The case shows that strict
  // decoding reaches into the nested receipt.
  EXPECT_EQ(ResultError(kRevokePublicShare, R"({"state_receipt":{"shares":null}})"),
            R"(public share result: json: unknown field "shares")");
}

}  // namespace
}  // namespace torvex::control::v1::family_testing
