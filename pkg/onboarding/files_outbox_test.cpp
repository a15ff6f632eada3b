/*
 * Tests claiming pending mail from the store and recording how its sending went. Records are
 * written as JSON straight to disk and read back through FilesInternal, so the checks see what was
 * really saved. A claim turns a pending entry into a sending one and hands out a MailJob; its
 * message ID and attempt ID must then be given to MarkOutboxQueued or MarkOutboxFailed, which
 * refuse an attempt that does not match. The helpers open the store anew for each call, so nothing
 * carries over between calls but the files and the clock that advance() moves.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/uuid.hpp"
#include "pkg/onboarding/files.hpp"
#include "pkg/onboarding/files_internal.hpp"
#include "pkg/onboarding/state.hpp"
#include "pkg/onboarding/store_testing.hpp"

namespace torvex::onboarding {
namespace {

using std::chrono::seconds;

// The age an attempt must reach before its entry can be claimed again. The tests sit on both sides
// of it: at 299 s an entry still waits, at 300 s it is taken.
constexpr base::Duration kStale = seconds(300);

// Mail entries on a real store, written straight to disk.
class OutboxTest : public testing::StoreTest {
 public:
  base::Time now() const { return *now_; }
  // Moves the clock that the opened store reads too: a claim made after this gets the new time as
  // its AttemptedAt.
  void advance(base::Duration d) { *now_ = now_->add(d); }

  // The template picks the payload: the invitation template fills Invitation, any other fills OTP.
  // AttemptID, AttemptedAt and RetryCount are not set, so an entry made in the sending state has
  // no attempt time unless the test adds one.
  static MailOutboxEntry Entry(std::string_view message_id, std::string_view state,
                               std::string_view tmpl) {
    MailOutboxEntry e;
    e.Schema = kMailOutboxSchema;
    e.MessageID = message_id;
    e.DeliveryAddress = "ann@example.org";
    e.Template = tmpl;
    e.DeliveryState = state;
    e.CreatedAt = base::Time::FromUnix(1'749'990'000);
    if (tmpl == kInvitationMailTemplate) {
      e.Invitation = "torvex-invite:v1:abc";
    } else {
      e.OTP = "ABCDEFGH-ABCDEFGHIJKLMNOP";
    }
    return e;
  }

  // tickets/<name>.json with its invitation mail in `state`.
  Ticket ticket(std::string_view name, std::string_view state, base::Duration valid = seconds(3600)) {
    Ticket t;
    t.Schema = kTicketSchema;
    // Zeros pad the name to twelve characters, so "a" ends the ID in 00000000000a. A name longer
    // than twelve would make the unsigned 12 - name.size() wrap to a huge length.
    t.TicketID = "11111111-2222-4333-8444-" + std::string(12 - name.size(), '0') + std::string(name);
    t.EmailDeliveryAddress = "ann@example.org";
    t.ApprovedPolicy.Kind = kKindDesktop;
    t.InvitationTokenHash = "hash";
    t.InvitationOutbox = Entry("m-ticket-" + std::string(name), state, kInvitationMailTemplate);
    t.CreatedAt = now().add(-seconds(60));
    // Counted from now(), so a lifetime of 0 s gives a ticket that expires at this very moment.
    t.ExpiresAt = now().add(valid);
    put(path("tickets/" + std::string(name) + ".json"), t);
    return t;
  }

  // operations/<request id>.json with its code mail in `state`.
  Bundle code_bundle(std::string_view request_id, std::string_view mail_state,
                     std::string_view op_state = kStateAwaitingTunnel,
                     base::Duration valid = seconds(1800)) {
    Bundle b = bundle(request_id, op_state, now().add(valid), 42001);
    // The hash and the locator get values so that a test can tell whether ending the operation
    // wiped them.
    b.Operation.OTPHash = "otp-hash";
    b.Operation.OTPLocator = "ABCDEFGH";
    // Position 24 is where the last group of a UUID starts, so kReqA gives m-bundle-00000000000a.
    // A request ID shorter than 24 characters would make substr throw.
    b.Outbox = Entry("m-bundle-" + std::string(request_id).substr(24), mail_state, kOTPMailTemplate);
    b.Outbox.OperationID = b.Operation.OperationID;
    put(path("operations/" + std::string(request_id) + ".json"), b);
    return b;
  }

  // A failed read marks the test as failed but returns an empty Ticket, so the caller's remaining
  // checks still run. The error text is evaluated only when the check fails, so a good result is
  // never asked for its error.
  Ticket read_ticket(std::string_view name) {
    Files f = open();
    base::Result<Ticket> t = FilesInternal(f).readTicketPathLocked(path("tickets/" + std::string(name) + ".json"));
    EXPECT_TRUE(t) << t.error().text();
    return t.value_or(Ticket());
  }
  Bundle read_bundle(std::string_view request_id) {
    Files f = open();
    base::Result<Bundle> b = FilesInternal(f).readBundlePathLocked(path("operations/" + std::string(request_id) + ".json"));
    EXPECT_TRUE(b) << b.error().text();
    return b.value_or(Bundle());
  }
  // Returns the event names in the order the bundle holds them, checking on the way that each
  // event names this operation. A bundle carries its audit inside its own record, while ticket
  // events are separate files under audit/.
  std::vector<std::string> events(const Bundle& b) {
    std::vector<std::string> out;
    for (const AuditEvent& e : b.Audit) {
      EXPECT_EQ(e.Actor, "torvex-mail");
      EXPECT_EQ(e.ObjectType, "operation");
      EXPECT_EQ(e.OperationID, b.Operation.OperationID);
      out.push_back(e.Event);
    }
    return out;
  }
  // Ticket audit files: their event names, in write order.
  std::vector<std::string> ticket_events() {
    // The files add up over a whole test, so this returns the events of every ticket handled so
    // far. The order rests on names() listing the files as they were written.
    std::vector<std::string> out;
    for (const std::string& name : names(path("audit"))) {
      AuditEvent e;
      // Decode returns an error, so false means that the file was read.
      EXPECT_FALSE(base::json::Decode(slurp(path("audit/" + name)), e));
      EXPECT_EQ(e.Actor, "torvex-mail");
      EXPECT_EQ(e.ObjectType, "ticket");
      EXPECT_EQ(e.OperationID, "");
      out.push_back(e.Event);
    }
    return out;
  }

  // For tests that expect a mail to be there. If none is, the test is marked as failed and an
  // empty MailJob comes back, whose empty message ID then fails the caller's comparison.
  MailJob claim() {
    base::Result<MailJob> job = open().ClaimPendingMail(kStale);
    EXPECT_TRUE(job) << job.error().text();
    return job.value_or(MailJob());
  }
  // An empty outbox must be told as ErrNotFound and not as some other error. This is a real claim,
  // so it still closes expired entries on its way, which the expiry tests use. The ASSERT leaves
  // only this helper; the calling test goes on.
  void expect_nothing() {
    base::Result<MailJob> job = open().ClaimPendingMail(kStale);
    ASSERT_FALSE(job) << job->Entry.MessageID;
    EXPECT_TRUE(job.error().is(ErrNotFound)) << job.error().text();
  }
};

constexpr std::string_view kReqA = "aaaaaaaa-0000-4000-8000-00000000000a";
constexpr std::string_view kReqB = "bbbbbbbb-0000-4000-8000-00000000000b";

// The records are written in the reverse of the expected order: bundle, c, b. Claims must give b,
// c and then the bundle, so the order follows the kind and the file name, not the time of writing.
TEST_F(OutboxTest, TicketsBeforeBundlesSmallestNameFirst) {
  code_bundle(kReqA, kDeliveryPending);
  ticket("c", kDeliveryPending);
  const Ticket b = ticket("b", kDeliveryPending);

  const MailJob first = claim();
  EXPECT_EQ(first.Entry.MessageID, "m-ticket-b");
  EXPECT_EQ(first.ExpiresAt, b.ExpiresAt);
  EXPECT_EQ(first.Entry.DeliveryState, kDeliverySending);
  EXPECT_EQ(first.Entry.RetryCount, 1);
  EXPECT_EQ(first.Entry.AttemptedAt, now());
  EXPECT_TRUE(base::ParseUuid(first.Entry.AttemptID));
  EXPECT_EQ(first.Entry.Invitation, "torvex-invite:v1:abc");
  // The job must equal the saved entry. The attempt ID is then on disk by the time the sender
  // holds it, and a later mark can be matched against it.
  EXPECT_EQ(read_ticket("b").InvitationOutbox, first.Entry);

  EXPECT_EQ(claim().Entry.MessageID, "m-ticket-c");
  const MailJob third = claim();
  EXPECT_EQ(third.Entry.MessageID, "m-bundle-00000000000a");
  // For a bundle the job's expiry is that of the operation, here code_bundle's default of 1800 s;
  // the clock has not moved since.
  EXPECT_EQ(third.ExpiresAt, now().add(seconds(1800)));
  EXPECT_EQ(events(read_bundle(kReqA)), (std::vector<std::string>{"mail_attempt_started"}));
  expect_nothing();
  EXPECT_EQ(ticket_events(), (std::vector<std::string>{"invitation_mail_attempt_started",
                                                       "invitation_mail_attempt_started"}));
}

TEST_F(OutboxTest, EntriesThatAreNeverClaimed) {
  Ticket no_mail = ticket("a", kDeliveryPending);
  // Pending, but without a message ID: such an entry counts as no mail at all.
  no_mail.InvitationOutbox.MessageID.clear();
  put(path("tickets/a.json"), no_mail);
  Bundle pairing = code_bundle(kReqA, "");
  pairing.Outbox = MailOutboxEntry();  // a mobile pairing has no mail
  put(path("operations/" + std::string(kReqA) + ".json"), pairing);
  ticket("b", kDeliveryQueued);
  ticket("c", kDeliveryFailed);
  ticket("d", kDeliverySending);  // no attempted_at: never reset
  // A claim file left among the bundles must not be read as one. expect_nothing() accepts only
  // ErrNotFound, so a decoding error would show here.
  spit(path("operations/.claim-" + std::string(kReqB) + ".json"), "not a bundle");
  expect_nothing();
  // Being passed over must not alter a record either.
  EXPECT_EQ(read_ticket("a"), no_mail);
  EXPECT_EQ(read_bundle(kReqA), pairing);
}

// A lifetime of 0 s puts ExpiresAt at now(), and that moment already counts as expired. The claim
// closes both entries itself, wiping address and payload, before it reports that nothing is left.
// The bundle gets a mail_expired event, the ticket no audit file.
TEST_F(OutboxTest, ExpiryAtExactlyExpiresAt) {
  ticket("a", kDeliveryPending, seconds(0));
  code_bundle(kReqA, kDeliveryPending, kStateAwaitingTunnel, seconds(0));
  expect_nothing();
  const MailOutboxEntry t = read_ticket("a").InvitationOutbox;
  EXPECT_EQ(t.DeliveryState, kDeliveryFailed);
  EXPECT_EQ(t.DeliveryAddress, "");
  EXPECT_EQ(t.Invitation, "");
  EXPECT_EQ(t.LastError, "ticket expired before invitation submission");
  const Bundle b = read_bundle(kReqA);
  EXPECT_EQ(b.Outbox.DeliveryState, kDeliveryFailed);
  EXPECT_EQ(b.Outbox.OTP, "");
  EXPECT_EQ(b.Outbox.DeliveryAddress, "");
  EXPECT_EQ(b.Outbox.LastError, "operation expired before mail submission");
  EXPECT_EQ(events(b), (std::vector<std::string>{"mail_expired"}));
  EXPECT_TRUE(ticket_events().empty());
}

TEST_F(OutboxTest, StaleSendingEntryIsTakenBackAtExactlyTheStaleTime) {
  struct Case {
    bool bundle;
    base::Duration age;
    bool reclaimed;
  };
  const Case cases[] = {{false, seconds(299), false}, {false, seconds(300), true},
                        {true, seconds(299), false}, {true, seconds(300), true}};
  for (const Case& c : cases) {
    // The duration counts nanoseconds: 299 s is 299'000'000'000, which divides to 299.
    SCOPED_TRACE(std::string(c.bundle ? "bundle" : "ticket") + " aged " +
                 std::to_string(c.age.count() / 1'000'000'000) + "s");
    // Both files go, so each case has a single record that the claim could return.
    std::filesystem::remove(path("tickets/a.json"));
    std::filesystem::remove(path("operations/" + std::string(kReqA) + ".json"));
    MailOutboxEntry sending = Entry("m", kDeliverySending, kOTPMailTemplate);
    sending.AttemptID = "old-attempt";
    sending.AttemptedAt = now().add(-c.age);
    sending.RetryCount = 1;
    if (c.bundle) {
      Bundle b = code_bundle(kReqA, kDeliverySending);
      // The ID made by the helper is kept, since the record and the later mark must name the same
      // message.
      sending.MessageID = b.Outbox.MessageID;
      // This replaces the whole entry, so its operation ID is now empty. events() still expects
      // the operation's ID in the audit, which therefore has to come from the operation itself.
      b.Outbox = sending;
      put(path("operations/" + std::string(kReqA) + ".json"), b);
    } else {
      Ticket t = ticket("a", kDeliverySending);
      sending.MessageID = t.InvitationOutbox.MessageID;
      // Entry() filled the OTP for the code template. A ticket's mail carries an invitation, so
      // template and payload are switched together.
      sending.Template = kInvitationMailTemplate;
      sending.Invitation = "torvex-invite:v1:abc";
      sending.OTP.clear();
      t.InvitationOutbox = sending;
      put(path("tickets/a.json"), t);
    }
    base::Result<MailJob> job = open().ClaimPendingMail(kStale);
    if (!c.reclaimed) {
      EXPECT_FALSE(job);
      continue;
    }
    ASSERT_TRUE(job) << job.error().text();
    EXPECT_EQ(job->Entry.RetryCount, 2);
    EXPECT_NE(job->Entry.AttemptID, "old-attempt");
    EXPECT_EQ(job->Entry.AttemptedAt, now());
    // The first sender's late result belongs to an attempt nobody holds.
    EXPECT_TRUE(open().MarkOutboxQueued(sending.MessageID, "old-attempt").is(ErrMailAttempt));
    if (c.bundle) {
      // Taking over leaves two events: the old attempt given up, then the new one begun.
      EXPECT_EQ(events(read_bundle(kReqA)),
                (std::vector<std::string>{"mail_attempt_recovered", "mail_attempt_started"}));
    }
  }
}

// A ticket that cannot be decoded stops the claim with an error other than ErrNotFound. As tickets
// are looked at before bundles, the waiting bundle is not reached and stays pending until the bad
// file is gone.
TEST_F(OutboxTest, AnUnreadableTicketBlocksEveryClaim) {
  code_bundle(kReqA, kDeliveryPending);
  spit(path("tickets/a.json"), "{\"schema\":\"torvex.onboarding-ticket/v1\"", 0600);
  base::Result<MailJob> job = open().ClaimPendingMail(kStale);
  ASSERT_FALSE(job);
  EXPECT_FALSE(job.error().is(ErrNotFound)) << job.error().text();
  EXPECT_EQ(read_bundle(kReqA).Outbox.DeliveryState, kDeliveryPending);
  std::filesystem::remove(path("tickets/a.json"));
  EXPECT_EQ(claim().Entry.MessageID, "m-bundle-00000000000a");
}

TEST_F(OutboxTest, RefusalsComeBeforeAnyRead) {
  // An unreadable ticket would fail any operation that read it.
  spit(path("tickets/a.json"), "garbage", 0644);
  const std::string area_error = "onboarding repository access does not include required areas 0x7";
  // The sets lack audit, operations, or both tickets and audit. The message is the same for all
  // three, because it gives the whole required mask and not the missing part.
  for (Area areas : {Area(AreaTickets | AreaOperations), Area(AreaTickets | AreaAudit), AreaOperations}) {
    Files f = open(areas);
    EXPECT_EQ(f.ClaimPendingMail(kStale).error().text(), area_error);
    EXPECT_EQ(f.MarkOutboxQueued("m", "a").text(), area_error);
    EXPECT_EQ(f.MarkOutboxFailed("m", "a", "x", true).text(), area_error);
  }
  // Zero is refused like a negative time. The garbage ticket is still in place, so getting this
  // message shows that the check comes before reading.
  for (base::Duration stale : {base::Duration::zero(), base::Duration(-seconds(1))}) {
    EXPECT_EQ(open().ClaimPendingMail(stale).error().text(),
              "mail claim stale timeout must be positive");
  }
}

// Claims the entry of ticket "a" or of bundle kReqA.
class MarkTest : public OutboxTest {
 public:
  // Writes a pending record over any earlier one of that kind, then claims whatever comes first.
  // Tickets win over bundles, so a test asking for the bundle must not leave a ticket that is due.
  MailJob claimed(bool bundle, std::string_view op_state = kStateAwaitingTunnel) {
    if (bundle) {
      code_bundle(kReqA, kDeliveryPending, op_state);
    } else {
      ticket("a", kDeliveryPending);
    }
    return claim();
  }
};

TEST_F(MarkTest, QueuedWipesAddressAndPayload) {
  for (bool bundle : {false, true}) {
    SCOPED_TRACE(bundle ? "bundle" : "ticket");
    const MailJob job = claimed(bundle);
    // Sets QueuedAt apart from the time of the attempt, so that mixing them up would fail.
    advance(seconds(5));
    ASSERT_FALSE(open().MarkOutboxQueued(job.Entry.MessageID, job.Entry.AttemptID));
    const MailOutboxEntry e = bundle ? read_bundle(kReqA).Outbox : read_ticket("a").InvitationOutbox;
    EXPECT_EQ(e.DeliveryState, kDeliveryQueued);
    EXPECT_EQ(e.DeliveryAddress, "");
    EXPECT_EQ(e.OTP, "");
    EXPECT_EQ(e.Invitation, "");
    EXPECT_EQ(e.AttemptID, "");
    EXPECT_FALSE(e.AttemptedAt);
    EXPECT_EQ(e.QueuedAt, now());
    EXPECT_EQ(e.RetryCount, 1);
    // A repeated mark, whatever its attempt, changes nothing.
    const std::string file =
        bundle ? path("operations/" + std::string(kReqA) + ".json") : path("tickets/a.json");
    // Comparing the raw text catches any rewrite that changes the record, even in a field that is
    // not checked above.
    const std::string before = slurp(file);
    EXPECT_FALSE(open().MarkOutboxQueued(job.Entry.MessageID, "another"));
    EXPECT_EQ(slurp(file), before);
    // Even the attempt ID that was right before is refused now: queuing cleared it, and a queued
    // mail cannot become a failed one.
    EXPECT_TRUE(open().MarkOutboxFailed(job.Entry.MessageID, job.Entry.AttemptID, "x", true)
                    .is(ErrMailAttempt));
    EXPECT_EQ(slurp(file), before);
  }
  // One mail_queued only: the repeated mark added no event.
  EXPECT_EQ(events(read_bundle(kReqA)),
            (std::vector<std::string>{"mail_attempt_started", "mail_queued"}));
  EXPECT_EQ(ticket_events(), (std::vector<std::string>{"invitation_mail_attempt_started",
                                                       "invitation_mail_queued"}));
}

// A wrong attempt on a known message gives ErrMailAttempt, an unknown message gives ErrNotFound.
// Either way the file stays as the claim left it.
TEST_F(MarkTest, MismatchesAndMissingEntries) {
  const MailJob job = claimed(false);
  const std::string before = slurp(path("tickets/a.json"));
  EXPECT_TRUE(open().MarkOutboxQueued(job.Entry.MessageID, "other").is(ErrMailAttempt));
  EXPECT_TRUE(open().MarkOutboxFailed(job.Entry.MessageID, "other", "x", false).is(ErrMailAttempt));
  EXPECT_TRUE(open().MarkOutboxQueued("no-such-message", job.Entry.AttemptID).is(ErrNotFound));
  EXPECT_EQ(slurp(path("tickets/a.json")), before);
}

// A reason is trimmed, replaced by a fixed text if nothing is left, and cut to at most 512 bytes.
TEST_F(MarkTest, FailureReasons) {
  struct Case {
    std::string reason;
    std::string stored;
  };
  // In the last case a two-byte character starts after 511 bytes. A cut at 512 would keep half of
  // it, so the stored text ends at 511.
  const Case cases[] = {
      {"  SMTP rcpt_to: busy \n", "SMTP rcpt_to: busy"},
      {" \t ", "mail submission failed"},
      {std::string(600, 'r'), std::string(512, 'r')},
      // A character is not cut in two.
      {std::string(511, 'r') + "\xC3\xA9" + "tail", std::string(511, 'r')},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(path("tickets/a.json"));
    const MailJob job = claimed(false);
    ASSERT_FALSE(open().MarkOutboxFailed(job.Entry.MessageID, job.Entry.AttemptID, c.reason, false));
    EXPECT_EQ(read_ticket("a").InvitationOutbox.LastError, c.stored);
  }
}

TEST_F(MarkTest, TemporaryFailureKeepsThePayloadForTheNextAttempt) {
  // In the second round ticket a is pending again, but its attempt is just 1 s old. That is short
  // of kStale, so the claim passes it over and reaches the bundle.
  for (bool bundle : {false, true}) {
    SCOPED_TRACE(bundle ? "bundle" : "ticket");
    const MailJob job = claimed(bundle);
    // Kept from before the clock moves, to tell the time of the attempt from the time of the
    // failure.
    const base::Time attempted = now();
    advance(seconds(1));
    ASSERT_FALSE(open().MarkOutboxFailed(job.Entry.MessageID, job.Entry.AttemptID, "451 later", false));
    const MailOutboxEntry e = bundle ? read_bundle(kReqA).Outbox : read_ticket("a").InvitationOutbox;
    EXPECT_EQ(e.DeliveryState, kDeliveryPending);
    EXPECT_EQ(e.AttemptID, "");
    EXPECT_EQ(e.AttemptedAt, attempted);  // the wait runs from the attempt
    EXPECT_EQ(e.LastError, "451 later");
    EXPECT_EQ(e.RetryCount, 1);
    EXPECT_EQ(e.DeliveryAddress, "ann@example.org");
    EXPECT_EQ(bundle ? e.OTP : e.Invitation, bundle ? job.Entry.OTP : job.Entry.Invitation);
  }
  const Bundle b = read_bundle(kReqA);
  EXPECT_EQ(events(b), (std::vector<std::string>{"mail_attempt_started", "mail_attempt_failed"}));
  // A temporary failure concerns the mail alone; the operation goes on waiting.
  EXPECT_EQ(b.Operation.State, kStateAwaitingTunnel);
  EXPECT_EQ(ticket_events(), (std::vector<std::string>{"invitation_mail_attempt_started",
                                                       "invitation_mail_attempt_failed"}));
}

// The address is stored twice. A permanent failure wipes the copy in the mail entry along with the
// invitation, while the ticket keeps its own address, token hash and expiry.
TEST_F(MarkTest, PermanentFailureOfAnInvitationLeavesTheTicketValid) {
  const Ticket before = ticket("a", kDeliveryPending);
  const MailJob job = claim();
  advance(seconds(1));
  ASSERT_FALSE(open().MarkOutboxFailed(job.Entry.MessageID, job.Entry.AttemptID, "550 no", true));
  const Ticket after = read_ticket("a");
  EXPECT_EQ(after.InvitationOutbox.DeliveryState, kDeliveryFailed);
  EXPECT_EQ(after.InvitationOutbox.DeliveryAddress, "");
  EXPECT_EQ(after.InvitationOutbox.Invitation, "");
  // Cleared here, unlike after a temporary failure, where the wait for the next attempt is
  // measured from it.
  EXPECT_FALSE(after.InvitationOutbox.AttemptedAt);
  EXPECT_EQ(after.InvitationOutbox.LastError, "550 no");
  EXPECT_EQ(after.ExpiresAt, before.ExpiresAt);
  EXPECT_EQ(after.InvitationTokenHash, before.InvitationTokenHash);
  EXPECT_EQ(after.EmailDeliveryAddress, before.EmailDeliveryAddress);
  EXPECT_EQ(ticket_events(), (std::vector<std::string>{"invitation_mail_attempt_started",
                                                       "invitation_mail_failed"}));
}

// Without its code mail an operation still awaiting the tunnel cannot go on, so it expires and its
// code is wiped. In the two later states only the mail entry is closed.
TEST_F(MarkTest, PermanentFailureOfACodeMailEndsOnlyAWaitingOperation) {
  struct Case {
    std::string_view state;
    std::string_view after;
    bool code_wiped;
  };
  const Case cases[] = {
      {kStateAwaitingTunnel, kStateExpired, true},
      {kStateTunnelAuthorized, kStateTunnelAuthorized, false},
      {kStateAccessStaged, kStateAccessStaged, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state));
    // Each round writes the bundle anew, so its audit holds just the two events of this round.
    const MailJob job = claimed(true, c.state);
    ASSERT_FALSE(open().MarkOutboxFailed(job.Entry.MessageID, job.Entry.AttemptID, "550 no", true));
    const Bundle b = read_bundle(kReqA);
    EXPECT_EQ(b.Outbox.DeliveryState, kDeliveryFailed);
    EXPECT_EQ(b.Outbox.OTP, "");
    EXPECT_EQ(b.Outbox.DeliveryAddress, "");
    EXPECT_EQ(b.Operation.State, c.after);
    EXPECT_EQ(b.Operation.OTPHash.empty(), c.code_wiped);
    EXPECT_EQ(b.Operation.OTPLocator.empty(), c.code_wiped);
    EXPECT_EQ(b.Operation.AttemptsLeft, c.code_wiped ? 0 : 3);
    EXPECT_EQ(events(b), (std::vector<std::string>{"mail_attempt_started", "mail_failed"}));
  }
}

// One recipient whose relay keeps answering 4xx must not hold back the
// others: its entry waits out the stale time while the next one goes.
TEST_F(MarkTest, TemporarilyFailedEntryWaitsWhileOthersAreSent) {
  ticket("a", kDeliveryPending);
  code_bundle(kReqA, kDeliveryPending);
  const MailJob first = claim();
  ASSERT_EQ(first.Entry.MessageID, "m-ticket-a");
  ASSERT_FALSE(open().MarkOutboxFailed(first.Entry.MessageID, first.Entry.AttemptID, "451", false));

  // Ticket a is pending and would come first, but its attempt is 10 s old, so the bundle gets its
  // turn.
  advance(seconds(10));
  const MailJob next = claim();
  EXPECT_EQ(next.Entry.MessageID, "m-bundle-00000000000a");
  ASSERT_FALSE(open().MarkOutboxQueued(next.Entry.MessageID, next.Entry.AttemptID));
  expect_nothing();

  advance(seconds(289));  // 299 s after the failed attempt
  expect_nothing();
  // Now 300 s after the attempt, the wait is over and the ticket is claimed a second time.
  advance(seconds(1));
  const MailJob retry = claim();
  EXPECT_EQ(retry.Entry.MessageID, "m-ticket-a");
  EXPECT_EQ(retry.Entry.RetryCount, 2);
  EXPECT_EQ(retry.Entry.AttemptedAt, now());
}

// The ticket lives 20 s, far less than the 300 s wait. At 20 s it must be closed at once and not
// keep its invitation until the wait ends; the expiry text replaces "451" as the last error.
TEST_F(MarkTest, ExpiryStillComesBeforeTheWait) {
  ticket("a", kDeliveryPending, seconds(20));
  const MailJob job = claim();
  ASSERT_FALSE(open().MarkOutboxFailed(job.Entry.MessageID, job.Entry.AttemptID, "451", false));
  advance(seconds(20));
  expect_nothing();
  const MailOutboxEntry e = read_ticket("a").InvitationOutbox;
  EXPECT_EQ(e.DeliveryState, kDeliveryFailed);
  EXPECT_EQ(e.Invitation, "");
  EXPECT_EQ(e.LastError, "ticket expired before invitation submission");
}

}  // namespace
}  // namespace torvex::onboarding
