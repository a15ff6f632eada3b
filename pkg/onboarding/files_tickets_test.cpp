/*
 * Tests the life of an invitation ticket through the public calls of Files: creation, resending,
 * revoking and listing, then the lookup by mail. Each test drives a store in a prepared directory
 * with a clock it can move, and compares the returned values with the ticket and audit files on
 * disk. Refusal tests also check that the disk is as it was before. TicketTest adds helpers that
 * make a ticket, read it back without going through Files, and put its mail into a chosen delivery
 * state.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/uuid.hpp"
#include "pkg/onboarding/files.hpp"
#include "pkg/onboarding/files_internal.hpp"
#include "pkg/onboarding/store_testing.hpp"

namespace torvex::onboarding {
namespace {

using std::chrono::hours;

// A valid profile without schema or token, since the store sets those two itself.
Invitation Profile() {
  Invitation p;
  p.ServerID = "files.example.org";
  p.ServerAddress = "files.example.org:2222";
  p.KnownHost = "[files.example.org]:2222 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIExample";
  return p;
}

// The invitation inside an invitation text.
Invitation Decode(const std::string& text) {
  // The prefix is 17 characters long, which is where the substring below starts. What follows is
  // unpadded base64url around the invitation's JSON.
  EXPECT_TRUE(text.starts_with("torvex-invite:v1:")) << text;
  base::Result<std::string> json = base::Base64URLDecode(text.substr(17), base::Padding::kWithout);
  EXPECT_TRUE(json) << text;
  Invitation out;
  EXPECT_FALSE(base::json::Decode(json.value_or(""), out));
  return out;
}

// The helpers are public because the setup functions of ResendRefusals call them through a
// TicketTest reference.
class TicketTest : public testing::StoreTest {
 public:
  std::string ticket_file(std::string_view address) {
    return path("tickets/" + base::Sha256Hex(address) + ".json");
  }
  // The default address has capitals on both sides of the at sign, so it differs from its
  // canonical form. If creation fails, the test is marked as failed and an empty ticket comes
  // back.
  Ticket create(std::string_view email = "Ann.Lee@Example.ORG", std::string_view realm = "") {
    base::Result<Ticket> t = open().CreateInvitationTicket(email, hours(48), realm, Profile());
    EXPECT_TRUE(t) << t.error().text();
    return t.value_or(Ticket{});
  }
  Ticket stored(std::string_view address) {
    Ticket t;
    EXPECT_FALSE(readStrictJSON(ticket_file(address), kTicketSchema, t));
    return t;
  }
  // Besides the state it fills the retry count, the last error and the queue time, so that a
  // resend has old values to clear.
  void set_delivery(std::string_view address, std::string_view state) {
    Ticket t = stored(address);
    t.InvitationOutbox.DeliveryState = state;
    t.InvitationOutbox.RetryCount = 4;
    t.InvitationOutbox.LastError = "earlier failure";
    t.InvitationOutbox.QueuedAt = *now_;
    put(ticket_file(address), t);
  }
};

TEST_F(TicketTest, CreateWritesTicketMailAndAudit) {
  const Ticket t = create();
  // The domain is lowered while the local part keeps its capitals.
  const std::string address = "Ann.Lee@example.org";
  // What the call returned is exactly what was stored.
  EXPECT_EQ(stored(address), t);
  EXPECT_EQ(t.Schema, "torvex.onboarding-ticket/v1");
  EXPECT_TRUE(base::IsCanonicalUuid(t.TicketID));
  EXPECT_EQ(t.EmailDeliveryAddress, address);
  EXPECT_EQ(t.ApprovedPolicy, (Policy{.RealmID = "", .Kind = "desktop", .Repositories = {}}));
  EXPECT_EQ(t.CreatedAt, *now_);
  EXPECT_EQ(t.ExpiresAt, now_->add(hours(48)));

  const MailOutboxEntry& mail = t.InvitationOutbox;
  EXPECT_EQ(mail.Schema, "torvex.mail-outbox/v2");
  EXPECT_TRUE(base::IsCanonicalUuid(mail.MessageID));
  EXPECT_NE(mail.MessageID, t.TicketID);
  EXPECT_EQ(mail.OperationID, "");
  EXPECT_EQ(mail.DeliveryAddress, address);
  EXPECT_EQ(mail.Template, "torvex-onboarding-invitation/v1");
  EXPECT_EQ(mail.DeliveryState, "pending");
  EXPECT_EQ(mail.RetryCount, 0);
  EXPECT_EQ(mail.CreatedAt, *now_);

  // Decoding the mailed text shows what the recipient gets: the profile, completed with schema and
  // token.
  const Invitation inv = Decode(mail.Invitation);
  EXPECT_EQ(inv.Schema, "torvex.invitation/v1");
  EXPECT_EQ(inv.ServerID, Profile().ServerID);
  EXPECT_EQ(inv.ServerAddress, Profile().ServerAddress);
  EXPECT_EQ(inv.KnownHost, Profile().KnownHost);
  EXPECT_FALSE(inv.Validate());
  // Ties the ticket to its mail: the stored hash is that of the token in the text.
  EXPECT_EQ(t.InvitationTokenHash, invitationTokenHash(inv.Token));
  EXPECT_EQ(t.InvitationTokenHash.size(), 43u);

  struct stat st {};
  ASSERT_EQ(::stat(ticket_file(address).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::vector<std::string> audit = names(path("audit"));
  ASSERT_EQ(audit.size(), 1u);
  AuditEvent e;
  ASSERT_FALSE(readStrictJSON(path("audit/" + audit[0]), kAuditSchema, e));
  EXPECT_EQ(e.Event, "ticket_invited");
  EXPECT_EQ(e.Actor, "torvex-admin");
  EXPECT_EQ(e.ObjectType, "ticket");
  EXPECT_EQ(e.ObjectID, t.TicketID);
  EXPECT_EQ(e.OperationID, "");
  EXPECT_EQ(e.At, *now_);
}

// One refused creation. fail_random_call counts the calls to the random source from 1.
struct CreateRefusal {
  std::string name;
  std::string email;
  base::Duration ttl;
  std::string realm;
  Invitation profile;
  int fail_random_call;  // 0: none
  std::string want;
};

// The first cases break one argument each, the last three one random draw each: call 1 is the
// token, 2 the ticket ID and 3 the message ID. In each case both directories must stay empty.
TEST_F(TicketTest, CreateRefusalsChangeNothing) {
  Invitation bad = Profile();
  // A server address with a URL scheme makes the profile invalid.
  bad.ServerAddress = "ssh://files.example.org";
  const base::Duration day = hours(24);
  const CreateRefusal cases[] = {
      {"two at signs", "a@b@example.org", day, "", Profile(), 0,
       "email must be a plain mailbox address"},
      {"ttl zero", "a@example.org", base::Duration::zero(), "", Profile(), 0,
       "ticket TTL must be positive"},
      {"ttl negative", "a@example.org", -day, "", Profile(), 0, "ticket TTL must be positive"},
      {"realm not a uuid", "a@example.org", day, "realm-1", Profile(), 0,
       "realm ID must be a UUID"},
      {"bad profile", "a@example.org", day, "", bad, 0, "onboarding invitation is invalid"},
      {"token", "a@example.org", day, "", Profile(), 1, "generate invitation token: no entropy"},
      {"ticket id", "a@example.org", day, "", Profile(), 2, "generate ticket ID: no entropy"},
      {"message id", "a@example.org", day, "", Profile(), 3,
       "generate invitation message ID: no entropy"},
  };
  const base::Error no_entropy = base::Error::New("no entropy");
  for (const CreateRefusal& c : cases) {
    // The counter is shared, because copies of a std::function copy the lambda and separate
    // counters would miss calls made through another copy. A new one for each case starts again at
    // 0.
    auto calls = std::make_shared<int>(0);
    options_.Random = [=](std::size_t n) -> base::Result<std::string> {
      if (++*calls == c.fail_random_call) return base::Fail(no_entropy);
      return base::RandomBytes(n);
    };
    base::Result<Ticket> t = open().CreateInvitationTicket(c.email, c.ttl, c.realm, c.profile);
    ASSERT_FALSE(t) << c.name;
    EXPECT_EQ(t.error().text(), c.want) << c.name;
    if (c.fail_random_call) {
      // The added context must not hide the cause, so the wrapped error still matches the
      // original.
      EXPECT_TRUE(t.error().is(no_entropy)) << c.name;
    }
    EXPECT_TRUE(names(path("tickets")).empty()) << c.name;
    EXPECT_TRUE(names(path("audit")).empty()) << c.name;
  }
}

// Capitals, braces, the urn prefix and missing dashes are all accepted, and one text is stored.
// Later comparisons of realm IDs are by bytes and rely on that.
TEST_F(TicketTest, RealmIDIsStoredInCanonicalForm) {
  const std::string canonical = "5b1f0a3e-7c2d-4e9f-8a6b-1c2d3e4f5a6b";
  const std::string forms[] = {
      canonical,
      "5B1F0A3E-7C2D-4E9F-8A6B-1C2D3E4F5A6B",
      "{5b1f0a3e-7c2d-4e9f-8a6b-1c2d3e4f5a6b}",
      "urn:uuid:5B1F0A3E-7c2d-4e9f-8a6b-1c2d3e4f5a6b",
      "5b1f0a3e7c2d4e9f8a6b1c2d3e4f5a6b",
  };
  int i = 0;
  for (const std::string& form : forms) {
    // Each form gets its own address, since a second ticket for the same one would be refused.
    const Ticket t = create("user" + std::to_string(i++) + "@example.org", form);
    EXPECT_EQ(t.ApprovedPolicy.RealmID, canonical) << form;
    EXPECT_EQ(stored(t.EmailDeliveryAddress).ApprovedPolicy.RealmID, canonical) << form;
  }
}

TEST_F(TicketTest, AnAddressHasOneValidTicket) {
  const Ticket first = create("ann@example.org");
  const std::string before = slurp(ticket_file("ann@example.org"));

  // The domain's case does not matter; the local part's does.
  base::Result<Ticket> again =
      open().CreateInvitationTicket("  ann@EXAMPLE.org ", hours(1), "", Profile());
  // Blanks around the address and capitals in the domain lead to the same file, so the valid
  // ticket there blocks the call.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), ErrTicketExists);
  EXPECT_EQ(slurp(ticket_file("ann@example.org")), before);
  // A capital in the local part makes another address with another file, and creation succeeds.
  const Ticket other = create("Ann@example.org");
  EXPECT_NE(ticket_file(other.EmailDeliveryAddress), ticket_file(first.EmailDeliveryAddress));

  // Once expired, the ticket is replaced.
  *now_ = first.ExpiresAt;
  // The clock stands exactly at ExpiresAt, the first instant at which the old ticket no longer
  // blocks its address.
  const Ticket replacement = create("ann@example.org");
  EXPECT_NE(replacement.TicketID, first.TicketID);
  EXPECT_EQ(stored("ann@example.org"), replacement);
}

// A file that cannot be decoded might be a valid ticket, so its address counts as taken and its
// bytes must survive the attempt.
TEST_F(TicketTest, ADamagedTicketBlocksItsAddress) {
  spit(ticket_file("ann@example.org"), "{not json");
  base::Result<Ticket> t =
      open().CreateInvitationTicket("ann@example.org", hours(1), "", Profile());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), ErrTicketExists);
  EXPECT_EQ(slurp(ticket_file("ann@example.org")), "{not json");
}

TEST_F(TicketTest, ResendStartsAFreshMail) {
  const Ticket first = create();
  const std::string address = first.EmailDeliveryAddress;
  // The two states in which a mail is no longer under way, so a resend is allowed.
  for (std::string_view state : {"queued", "failed"}) {
    set_delivery(address, state);
    const Ticket before = stored(address);
    *now_ = now_->add(std::chrono::minutes(5));
    // The clock moved five minutes before this call. An audit file's name is built from time,
    // ticket ID and event, so two resends at the same instant would share one name.
    ASSERT_FALSE(open().ResendInvitation(first.TicketID, Profile())) << state;
    const Ticket after = stored(address);
    EXPECT_EQ(after.TicketID, first.TicketID);
    EXPECT_EQ(after.ExpiresAt, first.ExpiresAt);
    EXPECT_EQ(after.CreatedAt, first.CreatedAt);
    EXPECT_EQ(after.ApprovedPolicy, first.ApprovedPolicy);
    EXPECT_NE(after.InvitationTokenHash, before.InvitationTokenHash);
    const MailOutboxEntry& mail = after.InvitationOutbox;
    EXPECT_NE(mail.MessageID, before.InvitationOutbox.MessageID);
    EXPECT_EQ(mail.DeliveryState, "pending");
    // set_delivery had put in 4, "earlier failure" and a queue time, so these checks show that the
    // old mail's history is gone.
    EXPECT_EQ(mail.RetryCount, 0);
    EXPECT_EQ(mail.LastError, "");
    EXPECT_EQ(mail.QueuedAt, std::nullopt);
    EXPECT_EQ(mail.CreatedAt, *now_);
    EXPECT_EQ(mail.DeliveryAddress, address);
    // The earlier token no longer matches.
    EXPECT_EQ(after.InvitationTokenHash, invitationTokenHash(Decode(mail.Invitation).Token));
    // The text of the earlier mail still decodes, but its token no longer opens this ticket.
    EXPECT_NE(after.InvitationTokenHash,
              invitationTokenHash(Decode(before.InvitationOutbox.Invitation).Token));
  }
  std::vector<std::string> events;
  for (const std::string& name : names(path("audit"))) {
    // Event names contain no dash, so the last dash in the file name comes right before the event.
    // The names start with the padded time, which puts the events in the order they happened.
    events.push_back(name.substr(name.rfind('-') + 1));
  }
  EXPECT_EQ(events,
            (std::vector<std::string>{"ticket_invited.json", "ticket_invitation_resent.json",
                                      "ticket_invitation_resent.json"}));
}

// One refused resend. An empty sentinel means that just the text is compared.
struct ResendRefusal {
  std::string name;
  std::function<std::string(TicketTest&, const Ticket&)> setup;  // returns the id to resend
  std::string want;
  base::Error sentinel;
};

// The pending case needs no setup, because a new ticket's mail starts out pending.
TEST_F(TicketTest, ResendRefusals) {
  const ResendRefusal cases[] = {
      {"not a uuid",
       [](TicketTest&, const Ticket&) { return std::string("ticket-1"); },
       "ticket_id must be a UUID",
       {}},
      {"unknown",
       [](TicketTest&, const Ticket&) {
         // A well-formed ID that no ticket has gets past the format check and fails in the search.
         return std::string("00000000-0000-4000-8000-000000000000");
       },
       "onboarding record not found", ErrNotFound},
      {"expired",
       [](TicketTest& s, const Ticket& t) {
         // A queued mail could be sent again, which leaves the expiry as the sole reason to
         // refuse.
         s.set_delivery(t.EmailDeliveryAddress, "queued");
         *s.now_ = t.ExpiresAt;
         return t.TicketID;
       },
       "onboarding ticket unavailable", ErrTicketUnavailable},
      {"pending",
       [](TicketTest&, const Ticket& t) { return t.TicketID; },
       "invitation delivery is already pending",
       {}},
      {"sending",
       [](TicketTest& s, const Ticket& t) {
         s.set_delivery(t.EmailDeliveryAddress, "sending");
         return t.TicketID;
       },
       "invitation delivery is already pending",
       {}},
  };
  for (const ResendRefusal& c : cases) {
    // Some setups change the ticket or the clock, so each case starts with a fresh store.
    TearDown();
    SetUp();
    const Ticket t = create();
    const std::string id = c.setup(*this, t);
    // Taken after the setup, which may itself have rewritten the file.
    const std::string before = slurp(ticket_file(t.EmailDeliveryAddress));
    base::Error err = open().ResendInvitation(id, Profile());
    EXPECT_EQ(err.text(), c.want) << c.name;
    if (c.sentinel) {
      EXPECT_TRUE(err.is(c.sentinel)) << c.name;
    }
    EXPECT_EQ(slurp(ticket_file(t.EmailDeliveryAddress)), before) << c.name;
    // The single event is that of the creation. A refused resend records none.
    EXPECT_EQ(names(path("audit")).size(), 1u) << c.name;
  }
}

// An ID in capitals is a valid UUID but not the stored text, so it finds nothing and the ticket
// stays.
TEST_F(TicketTest, RevokeDeletesByExactID) {
  const Ticket t = create();
  std::string upper = t.TicketID;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(open().RevokeTicket(upper), ErrNotFound);
  EXPECT_EQ(open().RevokeTicket("nope").text(), "ticket_id must be a UUID");
  ASSERT_FALSE(open().RevokeTicket(t.TicketID));
  EXPECT_TRUE(names(path("tickets")).empty());
  const std::vector<std::string> audit = names(path("audit"));
  ASSERT_EQ(audit.size(), 2u);
  // The clock has not moved, so both names share the time and the ticket ID, and "ticket_invited"
  // sorts before "ticket_revoked".
  EXPECT_TRUE(audit[1].ends_with("-" + t.TicketID + "-ticket_revoked.json")) << audit[1];
  // The file is gone, so revoking again finds nothing.
  EXPECT_EQ(open().RevokeTicket(t.TicketID), ErrNotFound);
}

// The tickets are made out of order: late at time T, early at T minus 2 hours and the third at T
// plus 98 hours. By then the first two are past their 48 hours, and they must still be listed.
TEST_F(TicketTest, ListSortsByCreationAndFailsOnAnUnreadableTicket) {
  const Ticket late = create("late@example.org");
  *now_ = now_->add(-hours(2));
  const Ticket early = create("early@example.org");
  *now_ = now_->add(hours(100));
  const Ticket expired_one = create("x@example.org");
  // Opened with the tickets area alone, which shows that listing needs neither the audit area nor
  // the OTP settings.
  base::Result<std::vector<Ticket>> list = open(AreaTickets, false).ListTickets();
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_EQ(*list, (std::vector<Ticket>{early, late, expired_one}));

  // Giving group and others read access to one ticket is enough to fail the whole list.
  ASSERT_EQ(::chmod(ticket_file("late@example.org").c_str(), 0644), 0);
  list = open().ListTickets();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().text(), "private record " + ticket_file("late@example.org") +
                                     " has unsafe type or permissions");
}

// The lookup returns the path along with the ticket, so a caller can write the ticket back to its
// place.
TEST_F(TicketTest, FindByInvitationMessageID) {
  const Ticket a = create("a@example.org");
  const Ticket b = create("b@example.org");
  Files f = open();
  const FilesInternal self(f);
  base::Result<std::pair<std::string, Ticket>> found =
      self.findInvitationTicketLocked(b.InvitationOutbox.MessageID);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->first, ticket_file("b@example.org"));
  EXPECT_EQ(found->second, b);
  // A ticket ID is not a message ID, so it must not find the ticket that carries it.
  found = self.findInvitationTicketLocked(a.TicketID);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), ErrNotFound);
}

}  // namespace
}  // namespace torvex::onboarding
