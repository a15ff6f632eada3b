// Invitation tickets: creation, resending, revocation, listing, and finding
// one by its mail.
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/uuid.hpp"
#include "pkg/onboarding/email.hpp"
#include "pkg/onboarding/files.hpp"
#include "pkg/onboarding/files_internal.hpp"

namespace torvex::onboarding {

namespace {

// Each method that changes a ticket also records an audit event, so it needs both areas. Listing
// needs only AreaTickets.
constexpr Area kTicketWrite = AreaTickets | AreaAudit;

// Accepts whatever spelling ParseUuid accepts, while the search afterwards compares bytes. An ID
// in capitals therefore passes here and ends as ErrNotFound.
base::Error RequireTicketID(std::string_view ticket_id) {
  if (!base::ParseUuid(ticket_id)) return base::Error::New("ticket_id must be a UUID");
  return {};
}

// A fresh pending invitation mail for `address` and the hash of its token.
struct FreshInvitation {
  std::string TokenHash;
  MailOutboxEntry Outbox;
};

// Draws a token, puts it with the schema into a copy of the profile and encodes that as the mail's
// text. The token travels only inside this text; the hash is returned beside it for the ticket.
// MessageID and CreatedAt stay unset, and both callers must fill them in before writing.
base::Result<FreshInvitation> NewInvitation(const base::RandomSource& random,
                                            const Invitation& profile, const std::string& address) {
  base::Result<std::string> token = newInvitationToken(random);
  if (!token) return base::Fail(token.error());
  Invitation invitation = profile;
  invitation.Schema = kInvitationSchema;
  invitation.Token = *token;
  base::Result<std::string> text = EncodeInvitation(invitation);
  // A profile that is not a valid invitation is refused by the encoding, so callers do not check
  // it themselves.
  if (!text) return base::Fail(text.error());
  FreshInvitation out;
  out.TokenHash = invitationTokenHash(*token);
  out.Outbox.Schema = kMailOutboxSchema;
  out.Outbox.DeliveryAddress = address;
  out.Outbox.Invitation = *text;
  out.Outbox.Template = kInvitationMailTemplate;
  out.Outbox.DeliveryState = kDeliveryPending;
  return out;
}

// Schema and OperationID are left empty. writeAuditLocked sets the schema, and a ticket event has
// no operation.
AuditEvent TicketEvent(std::string_view event, std::string_view ticket_id, base::Time at) {
  AuditEvent e;
  e.Event = event;
  e.Actor = kActorAdmin;
  e.ObjectType = kObjectTicket;
  e.ObjectID = ticket_id;
  e.At = at;
  return e;
}

// The ticket with `ticket_id` (byte for byte) among all tickets.
base::Result<std::pair<std::string, Ticket>> FindTicketByID(const FilesInternal& self,
                                                            std::string_view ticket_id) {
  // Reads all tickets before comparing any ID, so one unreadable ticket fails the search even when
  // the wanted one is intact.
  base::Result<std::map<std::string, Ticket>> tickets = self.readTicketsLocked();
  if (!tickets) return base::Fail(tickets.error());
  for (auto& [path, ticket] : *tickets) {
    if (ticket.TicketID == ticket_id) return std::pair{path, std::move(ticket)};
  }
  return base::Fail(ErrNotFound);
}

}  // namespace

// Checks its input and draws its random values before taking the lock, so a bad argument or a
// failed draw leaves the disk untouched and the lock is held just for the check and the two
// writes.
base::Result<Ticket> Files::CreateInvitationTicket(std::string_view email, base::Duration ttl,
                                                   std::string_view realm_id,
                                                   const Invitation& profile) const {
  const FilesInternal self(*this);
  if (base::Error err = self.requireAreas(kTicketWrite)) return base::Fail(err);
  base::Result<std::string> address = canonicalEmail(email);
  if (!address) return base::Fail(address.error());
  // A ticket is valid while now is before ExpiresAt, so a TTL of zero would make one that has
  // already expired.
  if (ttl <= base::Duration::zero())
    return base::Fail(base::Error::New("ticket TTL must be positive"));
  // Every later comparison of realm ids is byte for byte and the id names
  // files, so only the canonical text may be stored.
  std::string realm;
  if (!realm_id.empty()) {
    base::Result<base::Uuid> parsed = base::ParseUuid(realm_id);
    if (!parsed) return base::Fail(base::Error::New("realm ID must be a UUID"));
    realm = parsed->to_string();
  }
  // The random source is called for the token first, then the ticket ID, then the message ID. The
  // tests fail these draws by their number.
  base::Result<FreshInvitation> invitation = NewInvitation(random_, profile, *address);
  if (!invitation) return base::Fail(invitation.error());
  base::Result<std::string> ticket_id = randomUUID(random_);
  if (!ticket_id) return base::Fail(base::Wrapf(ticket_id.error(), "generate ticket ID: {}"));
  base::Result<std::string> message_id = randomUUID(random_);
  if (!message_id) {
    return base::Fail(base::Wrapf(message_id.error(), "generate invitation message ID: {}"));
  }

  // One reading of the clock serves the ticket, its mail, the expiry check and the audit event, so
  // their times agree. Time spent waiting for the lock counts against the TTL.
  const base::Time now = self.now();
  Ticket ticket;
  ticket.Schema = kTicketSchema;
  ticket.TicketID = *ticket_id;
  ticket.EmailDeliveryAddress = *address;
  ticket.ApprovedPolicy.RealmID = realm;
  ticket.ApprovedPolicy.Kind = kKindDesktop;
  ticket.InvitationTokenHash = invitation->TokenHash;
  ticket.InvitationOutbox = std::move(invitation->Outbox);
  ticket.InvitationOutbox.MessageID = *message_id;
  ticket.InvitationOutbox.CreatedAt = now;
  ticket.CreatedAt = now;
  ticket.ExpiresAt = now.add(ttl);

  base::Error err = self.withLock([&]() -> base::Error {
    // The path depends on the address alone, which is what limits an address to one ticket.
    // Writing over an expired ticket replaces it.
    const std::string path = self.ticketPath(*address);
    // Check and write share one hold of the lock. Otherwise two callers could both find the
    // address free, and the later write would drop the earlier ticket.
    base::Result<bool> taken = self.ticketAddressTakenLocked(path, now);
    if (!taken) return taken.error();
    if (*taken) return ErrTicketExists;
    // The ticket is written first, so no event tells of a ticket that never reached the disk. If
    // the audit write fails, the call fails although the ticket is stored.
    if (base::Error e = atomicWriteJSON(path, ticket)) return e;
    return self.writeAuditLocked(TicketEvent("ticket_invited", ticket.TicketID, now));
  });
  if (err) return base::Fail(err);
  return ticket;
}

// Replaces the token and the whole mail but keeps the ticket's ID, policy, creation time and
// expiry. The token mailed earlier stops matching, and a resend does not prolong the ticket.
base::Error Files::ResendInvitation(std::string_view ticket_id, const Invitation& profile) const {
  const FilesInternal self(*this);
  if (base::Error err = self.requireAreas(kTicketWrite)) return err;
  if (base::Error err = RequireTicketID(ticket_id)) return err;
  return self.withLock([&]() -> base::Error {
    base::Result<std::pair<std::string, Ticket>> found = FindTicketByID(self, ticket_id);
    if (!found) return found.error();
    // These names refer into the found pair, so the changes below stay in memory until the write.
    auto& [path, ticket] = *found;
    const base::Time now = self.now();
    // At the very instant of ExpiresAt the ticket already counts as expired.
    if (!(now < ticket.ExpiresAt)) return ErrTicketUnavailable;
    // Refers into the outbox, so it shows the old state only until the outbox is replaced below.
    const std::string& state = ticket.InvitationOutbox.DeliveryState;
    // A mail still on its way holds the current token, and a new hash would make it useless on
    // arrival.
    if (state == kDeliveryPending || state == kDeliverySending) {
      return base::Error::New("invitation delivery is already pending");
    }
    // This happens under the lock, unlike on creation, because the address comes from the ticket
    // just read.
    base::Result<FreshInvitation> invitation =
        NewInvitation(random_, profile, ticket.EmailDeliveryAddress);
    if (!invitation) return invitation.error();
    base::Result<std::string> message_id = randomUUID(random_);
    if (!message_id) return base::Wrapf(message_id.error(), "generate invitation message ID: {}");
    // Hash and outbox must change together, since the hash has to belong to the token in the
    // mail's text.
    ticket.InvitationTokenHash = invitation->TokenHash;
    ticket.InvitationOutbox = std::move(invitation->Outbox);
    ticket.InvitationOutbox.MessageID = *message_id;
    ticket.InvitationOutbox.CreatedAt = now;
    if (base::Error e = atomicWriteJSON(path, ticket)) return e;
    return self.writeAuditLocked(TicketEvent("ticket_invitation_resent", ticket.TicketID, now));
  });
}

// Deletes the ticket's file. Expiry and delivery state are not looked at, so an expired ticket can
// be revoked too.
base::Error Files::RevokeTicket(std::string_view ticket_id) const {
  const FilesInternal self(*this);
  if (base::Error err = self.requireAreas(kTicketWrite)) return err;
  if (base::Error err = RequireTicketID(ticket_id)) return err;
  return self.withLock([&]() -> base::Error {
    base::Result<std::pair<std::string, Ticket>> found = FindTicketByID(self, ticket_id);
    if (!found) return found.error();
    const std::string& path = found->first;
    if (::unlink(path.c_str()) != 0) return base::SystemError("remove " + path, errno);
    // The removal is synced before the event is written, so the log does not report a removal
    // whose sync failed.
    if (base::Error e = syncDirectory(self.dir(kTicketsDir))) return e;
    return self.writeAuditLocked(TicketEvent("ticket_revoked", ticket_id, self.now()));
  });
}

// Returns expired tickets as well. A single unreadable ticket fails the whole list instead of
// being left out of it.
base::Result<std::vector<Ticket>> Files::ListTickets() const {
  const FilesInternal self(*this);
  if (base::Error err = self.requireAreas(AreaTickets)) return base::Fail(err);
  std::vector<Ticket> out;
  base::Error err = self.withLock([&]() -> base::Error {
    base::Result<std::map<std::string, Ticket>> tickets = self.readTicketsLocked();
    if (!tickets) return tickets.error();
    for (auto& [path, ticket] : *tickets) out.push_back(std::move(ticket));
    return {};
  });
  if (err) return base::Fail(err);
  // Works on a private copy, so the lock is already released. Tickets with equal creation times
  // keep the order of their paths, which is the order of the map.
  std::stable_sort(out.begin(), out.end(),
                   [](const Ticket& a, const Ticket& b) { return a.CreatedAt < b.CreatedAt; });
  return out;
}

// Reads one file at a time and stops at the first match. An unreadable ticket met before the match
// ends the search with its error, and one that comes after it is not read. The caller holds the
// lock.
base::Result<std::pair<std::string, Ticket>> FilesInternal::findInvitationTicketLocked(
    std::string_view message_id) const {
  const std::string tickets = dir(kTicketsDir);
  base::Result<std::vector<std::string>> names = listJSONNames(tickets);
  if (!names) return base::Fail(names.error());
  for (const std::string& name : *names) {
    std::string path = tickets + "/" + name;
    base::Result<Ticket> ticket = readTicketPathLocked(path);
    if (!ticket) return base::Fail(ticket.error());
    if (ticket->InvitationOutbox.MessageID == message_id) {
      return std::pair{std::move(path), *std::move(ticket)};
    }
  }
  return base::Fail(ErrNotFound);
}

// Turns read errors into an answer: a missing file means the address is free, and any other error
// means it is taken. The caller holds the lock and must keep it until its own write is done.
base::Result<bool> FilesInternal::ticketAddressTakenLocked(const std::string& path,
                                                           base::Time now) const {
  base::Result<Ticket> ticket = readTicketPathLocked(path);
  if (!ticket) {
    // A damaged or foreign ticket blocks its address until it is repaired.
    return !ticket.error().is(base::ErrNotExist);
  }
  // A ticket made at noon with a TTL of one hour blocks its address up to, but not including,
  // 13:00.
  return now < ticket->ExpiresAt;
}

}  // namespace torvex::onboarding
