// Ticket and invitation admission against a store on disk.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "pkg/onboarding/files.hpp"
#include "pkg/onboarding/files_internal.hpp"
#include "pkg/onboarding/invitation.hpp"
#include "pkg/onboarding/state.hpp"
#include "pkg/onboarding/store_testing.hpp"

namespace torvex::onboarding {
namespace {

using namespace std::chrono_literals;

// This ID and `kOther` differ in the last digit, and so do the operation IDs that `bundle` derives
// from them.
constexpr std::string_view kRequest = "1a2b3c4d-0000-4000-8000-00000000000a";
constexpr std::string_view kOther = "1a2b3c4d-0000-4000-8000-00000000000b";
// Has 43 characters, the unpadded base64url length of 32 bytes; one character less or an added "="
// makes it invalid, which `InvitationRefusals` uses.
constexpr std::string_view kToken = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
constexpr std::string_view kRealm = "5b1f0a3e-7c2d-4e9f-8a6b-1c2d3e4f5a6b";
// A valid UUID, so that a refusal comes from the comparison with the stored realm and not from the
// parser.
constexpr std::string_view kOtherRealm = "5b1f0a3e-7c2d-4e9f-8a6b-1c2d3e4f5a6c";
constexpr std::string_view kAddress = "ann@example.org";

// Files tickets as records on disk and reads results back through a fresh handle, so the tests see
// what was stored and not what a handle remembers.
class TakeTest : public testing::StoreTest {
 public:
  // A ticket for `address` filed where the store looks for it; with a token
  // hash it is an invitation ticket.
  std::string file_ticket(std::string_view address, std::string_view token, base::Duration left) {
    Files f = open();
    Ticket t;
    t.Schema = kTicketSchema;
    t.TicketID = "6e5d4c3b-2a19-4807-8f6e-5d4c3b2a1908";
    t.EmailDeliveryAddress = address;
    t.ApprovedPolicy.Kind = kKindDesktop;
    if (!token.empty()) t.InvitationTokenHash = invitationTokenHash(token);
    t.InvitationOutbox.Schema = kMailOutboxSchema;
    t.InvitationOutbox.Template = kInvitationMailTemplate;
    t.InvitationOutbox.DeliveryState = kDeliveryQueued;
    t.CreatedAt = *now_;
    t.ExpiresAt = now_->add(left);
    // The handle is opened just for `ticketPath`. `Take` derives the same name from the canonical
    // address, so the tests pass `address` in that form.
    const std::string p = FilesInternal(f).ticketPath(address);
    put(p, t);
    return p;
  }
  Bundle stored(std::string_view request) {
    Files f = open();
    base::Result<Bundle> b = FilesInternal(f).readBundlePathLocked(
        path("operations/" + std::string(request) + ".json"));
    EXPECT_TRUE(b) << b.error().text();
    // An empty bundle lets the caller's own checks fail instead of reading a missing value.
    return b ? *b : Bundle{};
  }
  static std::vector<std::string> events(const Bundle& b) {
    std::vector<std::string> out;
    for (const AuditEvent& e : b.Audit) out.push_back(e.Event);
    return out;
  }
};

TEST_F(TakeTest, LegacyAdmissionConsumesTheTicketOnce) {
  const std::string ticket = file_ticket(kAddress, "", 1h);
  Files f = open();
  base::Result<TakeReceipt> first = f.Take(" ann@EXAMPLE.org ", kRequest);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->OnboardingRequestID, kRequest);
  EXPECT_EQ(first->AssignedReversePort, 42000);
  EXPECT_EQ(slurp(ticket), "");
  const Bundle b = stored(kRequest);
  EXPECT_EQ(b.Operation.State, kStateAwaitingTunnel);
  EXPECT_EQ(b.Outbox.DeliveryAddress, kAddress);
  EXPECT_EQ(b.Outbox.DeliveryState, kDeliveryPending);
  EXPECT_EQ(events(b), std::vector<std::string>{"onboarding_started"});
  // Answered from the stored operation, whatever address the repeat carries.
  base::Result<TakeReceipt> again = f.Take("bob@example.org", kRequest);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *first);
  // A second bundle or a leftover claim would show up as another name.
  EXPECT_EQ(names(path("operations")), std::vector<std::string>{std::string(kRequest) + ".json"});
}

TEST_F(TakeTest, UnknownAndExpiredTickets) {
  Files f = open();
  base::Result<TakeReceipt> unknown = f.Take(kAddress, kRequest);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is(ErrTicketUnavailable));
  EXPECT_TRUE(names(path("operations")).empty());

  // The ticket carries a token hash, and `Take` still finds it by its address.
  const std::string ticket = file_ticket(kAddress, kToken, 1h);
  *now_ = now_->add(1h + 1s);
  // The first round deletes the ticket and writes the record; the second finds no ticket and must
  // give the same error without a second record, hence one file in audit/.
  for (int round = 0; round < 2; ++round) {
    base::Result<TakeReceipt> expired = f.Take(kAddress, kRequest);
    ASSERT_FALSE(expired);
    EXPECT_TRUE(expired.error().is(ErrTicketUnavailable)) << expired.error().text();
  }
  EXPECT_EQ(slurp(ticket), "");
  const std::vector<std::string> audit = names(path("audit"));
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_TRUE(audit[0].ends_with("-ticket_expired.json")) << audit[0];
  // Matches the text on disk, including the space after the colon, so the record's layout counts.
  EXPECT_NE(slurp(path("audit/" + audit[0])).find("\"actor\": \"torvex-onboard\""), std::string::npos);
}

TEST_F(TakeTest, NoFreePortPutsTheTicketBack) {
  // Leaves one port, 42000, which the stored operation holds for another 90 seconds. It has to be
  // set before `open`.
  options_.ReversePortLast = options_.ReversePortFirst;
  put(path("operations/" + std::string(kOther) + ".json"),
      bundle(kOther, kStateAwaitingTunnel, now_->add(90s), 42000));
  const std::string ticket = file_ticket(kAddress, "", 1h);
  const std::string before = slurp(ticket);
  Files f = open();
  base::Result<TakeReceipt> r = f.Take(kAddress, kRequest);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrNoReversePort));
  // 90 seconds are reported as 2 minutes: the wait is rounded up.
  EXPECT_TRUE(r.error().text().ends_with("; next activation slot expiry in 2 min")) << r.error().text();
  // The ticket must come back byte for byte, and neither a claim nor a bundle of the failed
  // request may remain.
  EXPECT_EQ(slurp(ticket), before);
  EXPECT_EQ(names(path("operations")), std::vector<std::string>{std::string(kOther) + ".json"});
}

TEST_F(TakeTest, InvitationAdmission) {
  // Lies beside the wanted ticket without a token hash, and the search must pass over it.
  file_ticket("legacy@example.org", "", 1h);
  const std::string ticket = file_ticket(kAddress, kToken, 1h);
  Files f = open();
  base::Result<TakeReceipt> r = f.TakeInvitation(kToken, kRealm, kRequest);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(slurp(ticket), "");
  const Bundle b = stored(kRequest);
  EXPECT_EQ(b.Operation.ProposedRealmID, kRealm);
  EXPECT_EQ(events(b), (std::vector<std::string>{"onboarding_started", "invitation_accepted"}));
  // The ticket is gone by now, so the repeat can only be answered from the bundle.
  base::Result<TakeReceipt> again = f.TakeInvitation(kToken, kRealm, kRequest);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *r);
  base::Result<TakeReceipt> other = f.TakeInvitation(kToken, kOtherRealm, kRequest);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is(ErrRequestConflict));
}

TEST_F(TakeTest, InvitationRefusals) {
  file_ticket(kAddress, "", 1h);  // a legacy ticket has no token to match
  Files f = open();
  // In order: a well-formed token that matches no ticket, one a character short, one with padding,
  // and a realm that is not a UUID. They share one error.
  struct Case {
    std::string token;
    std::string realm;
  } cases[] = {{std::string(kToken), std::string(kRealm)},
               {std::string(kToken.substr(0, 42)), std::string(kRealm)},
               {std::string(kToken) + "=", std::string(kRealm)},
               {std::string(kToken), "realm"}};
  for (const Case& c : cases) {
    base::Result<TakeReceipt> r = f.TakeInvitation(c.token, c.realm, kRequest);
    ASSERT_FALSE(r) << c.token;
    EXPECT_TRUE(r.error().is(ErrTicketUnavailable)) << r.error().text();
  }
  // One malformed ticket fails every invitation, not other addresses' legacy
  // requests.
  spit(path("tickets/broken.json"), "{");
  base::Result<TakeReceipt> broken = f.TakeInvitation(kToken, kRealm, kRequest);
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().is(ErrTicketUnavailable)) << broken.error().text();
  // Also shows that the refusals above left the ticket in place.
  EXPECT_TRUE(f.Take(kAddress, kRequest)) << "legacy request for another address";
}

TEST_F(TakeTest, RequestIDMustNameItsOwnFile) {
  file_ticket(kAddress, kToken, 1h);
  Files f = open();
  // A UUID in braces has 38 characters, and so has each of these, with other outer characters. A
  // parser that just strips the outer pair would take them, and "/" would then end up in a file
  // name.
  for (const std::string& id : {std::string("/") + std::string(kRequest) + "}",
                               std::string("{") + std::string(kRequest) + "/",
                               std::string(1, '\0') + std::string(kRequest) + "}"}) {
    base::Result<TakeReceipt> legacy = f.Take(kAddress, id);
    ASSERT_FALSE(legacy);
    EXPECT_EQ(legacy.error().text(), "onboarding_request_id must be a UUID");
    base::Result<TakeReceipt> invitation = f.TakeInvitation(kToken, kRealm, id);
    ASSERT_FALSE(invitation);
    EXPECT_EQ(invitation.error().text(), "onboarding_request_id must be a UUID");
  }
  // The ID is checked before the lock and any lookup, so the ticket is not touched.
  EXPECT_EQ(names(path("tickets")).size(), 1u);
  EXPECT_TRUE(names(path("operations")).empty());
}

TEST_F(TakeTest, AdmissionNeedsEveryAreaAndThePepper) {
  file_ticket(kAddress, "", 1h);
  // Two areas are not enough: `requireAdmission` asks for `AreaAll`, and the error names that full
  // mask, 0x7.
  base::Result<TakeReceipt> areas = open(AreaTickets | AreaOperations).Take(kAddress, kRequest);
  ASSERT_FALSE(areas);
  EXPECT_EQ(areas.error().text(), "onboarding repository access does not include required areas 0x7");
  // The pepper is in the options, but a handle opened without the OTP need is refused all the
  // same.
  base::Result<TakeReceipt> otp = open(AreaAll, false).Take(kAddress, kRequest);
  ASSERT_FALSE(otp);
  EXPECT_EQ(otp.error().text(), "onboarding repository access does not include OTP secret");
}

// Killed right after the ticket became the claim: the next store user turns
// the claim into a bundle from the ticket alone.
TEST_F(TakeTest, InterruptedInvitationIsCompletedByItsRetry) {
  const std::string ticket = file_ticket(kAddress, kToken, 1h);
  ASSERT_EQ(::rename(ticket.c_str(),
                     path("operations/.claim-" + std::string(kRequest) + ".json").c_str()),
            0);
  Files f = open();
  // Recovery runs first within this call and makes a bundle without a realm; the call then finds
  // that bundle and adds the realm and the acceptance.
  base::Result<TakeReceipt> retry = f.TakeInvitation(kToken, kRealm, kRequest);
  ASSERT_TRUE(retry) << retry.error().text();
  const Bundle b = stored(kRequest);
  EXPECT_EQ(b.Operation.ProposedRealmID, kRealm);
  EXPECT_EQ(events(b), (std::vector<std::string>{"onboarding_started", "invitation_accepted"}));
  // The receipt names the operation that recovery made, not a second one.
  EXPECT_EQ(retry->OperationID, b.Operation.OperationID);
  EXPECT_TRUE(names(path("tickets")).empty());
  // Now it has its realm: another stays a conflict.
  base::Result<TakeReceipt> other = f.TakeInvitation(kToken, kOtherRealm, kRequest);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is(ErrRequestConflict));
}

TEST_F(TakeTest, RecoveredInvitationPastItsCodeIsOnlyAnswered) {
  Bundle b = bundle(kRequest, kStateTunnelAuthorized, now_->add(1h), 42000);
  AuditEvent started;
  started.Schema = kAuditSchema;
  started.Event = "onboarding_started";
  started.Actor = "torvex-onboard";
  started.ObjectType = kObjectOperation;
  started.ObjectID = b.Operation.OperationID;
  started.OperationID = b.Operation.OperationID;
  started.At = *now_;
  // Without this event the request would be refused as a conflict: it marks the bundle as one
  // started from a ticket.
  b.Audit.push_back(started);
  put(path("operations/" + std::string(kRequest) + ".json"), b);
  const std::string before = slurp(path("operations/" + std::string(kRequest) + ".json"));
  Files f = open();
  base::Result<TakeReceipt> r = f.TakeInvitation(kToken, kRealm, kRequest);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->AssignedReversePort, 42000);
  // Past "awaiting_tunnel" the stored operation is only read: no realm is added and the file stays
  // as it was.
  EXPECT_EQ(slurp(path("operations/" + std::string(kRequest) + ".json")), before);
}

}  // namespace
}  // namespace torvex::onboarding
