// The mail outbox of tickets and bundles: claims and the two marks.
#include <optional>

#include "base/strings.hpp"
#include "pkg/onboarding/files.hpp"
#include "pkg/onboarding/files_internal.hpp"
#include "pkg/onboarding/state.hpp"

namespace torvex::onboarding {

namespace {

// Counted in bytes, not characters.
constexpr std::size_t kMaxReason = 512;

// Only builds the event. A ticket holds no audit list of its own here, so the caller must write
// the event separately through writeAuditLocked.
AuditEvent TicketEvent(std::string_view event, const Ticket& ticket, base::Time at) {
  AuditEvent e;
  e.Event = event;
  e.Actor = kActorMail;
  e.ObjectType = kObjectTicket;
  e.ObjectID = ticket.TicketID;
  e.At = at;
  return e;
}

// The event is added in memory and reaches the disk with the bundle's next write, so a state
// change and its event are saved together or not at all.
void AppendEvent(Bundle& bundle, std::string_view event, base::Time at) {
  const std::string& id = bundle.Operation.OperationID;
  bundle.Audit.push_back(AuditEvent{
      .Schema = std::string(kAuditSchema),
      .Event = std::string(event),
      .Actor = std::string(kActorMail),
      .ObjectType = std::string(kObjectOperation),
      .ObjectID = id,
      .OperationID = id,
      .At = at,
  });
}

// A "sending" entry whose attempt began at least `stale` ago goes back to
// "pending"; true when it did.
bool ResetStale(MailOutboxEntry& entry, base::Time now, base::Duration stale) {
  // Without a start time the age of an attempt is unknown, so such an entry is left alone.
  if (entry.DeliveryState != kDeliverySending || !entry.AttemptedAt) return false;
  // With a stale time of 10 minutes, an attempt begun at 12:00 is still running at 12:09 and is
  // reset at 12:10 exactly.
  if (now.sub(*entry.AttemptedAt) < stale) return false;
  entry.DeliveryState = std::string(kDeliveryPending);
  entry.AttemptID.clear();
  // Clearing the time also means BackingOff is false, so the same claim that resets an entry can
  // start it again at once.
  entry.AttemptedAt.reset();
  return true;
}

// A pending entry whose last attempt failed less than `stale` ago.
bool BackingOff(const MailOutboxEntry& entry, base::Time now, base::Duration stale) {
  // An entry never tried has no attempt time and is free to go. Otherwise the wait ends exactly
  // when the stale time is reached.
  return entry.AttemptedAt && now.sub(*entry.AttemptedAt) < stale;
}

// The entry gets a new attempt identifier that the marks must present later. RetryCount includes
// the first attempt, so it goes from 0 to 1 there.
void StartAttempt(MailOutboxEntry& entry, std::string attempt_id, base::Time now) {
  entry.DeliveryState = std::string(kDeliverySending);
  entry.AttemptID = std::move(attempt_id);
  entry.AttemptedAt = now;
  entry.LastError.clear();
  ++entry.RetryCount;
}

// Ends the entry for good and wipes the address, code and invitation, which are needed only while
// mail may still be sent. MessageID stays, so the record can still be found by it. LastError is
// left to the caller.
void Finish(MailOutboxEntry& entry, std::string_view state) {
  entry.DeliveryState = std::string(state);
  entry.DeliveryAddress.clear();
  entry.OTP.clear();
  entry.Invitation.clear();
  entry.AttemptID.clear();
  entry.AttemptedAt.reset();
}

// The failure reason as stored: trimmed, at most 512 bytes without cutting
// a character in two, never blank.
std::string SafeReason(std::string_view reason) {
  std::string_view r = base::TrimSpace(reason);
  if (r.size() > kMaxReason) {
    // Here r[cut] is the first byte to be dropped. If it is a UTF-8 continuation byte, the cut
    // moves back to the start of that character. A two-byte character at positions 511 and 512
    // moves the cut from 512 to 511, and the whole character is left out.
    std::size_t cut = kMaxReason;
    while (cut > 0 && (static_cast<unsigned char>(r[cut]) & 0xC0) == 0x80) --cut;
    r = r.substr(0, cut);
  }
  if (r.empty()) return "mail submission failed";
  return std::string(r);
}

// The record holding the entry with a message id: a ticket, else a bundle.
struct Located {
  std::string path;
  std::optional<Ticket> ticket;
  std::optional<Bundle> bundle;
  // Locate sets exactly one of ticket and bundle. The reference points into this struct, so
  // changes made through it are what Store writes, and it must not outlive the struct.
  MailOutboxEntry& entry() { return ticket ? ticket->InvitationOutbox : bundle->Outbox; }
};

base::Result<Located> Locate(const FilesInternal& self, std::string_view message_id) {
  base::Result<std::pair<std::string, Ticket>> ticket = self.findInvitationTicketLocked(message_id);
  if (ticket) return Located{ticket->first, std::move(ticket->second), std::nullopt};
  // Only "not found" leads on to the bundles. Another error from the ticket search is returned, so
  // a read failure is not mistaken for an absent ticket.
  if (!ticket.error().is(ErrNotFound)) return base::Fail(ticket.error());
  base::Result<std::pair<std::string, Bundle>> bundle = self.findBundleLocked(
      [&](const Bundle& b) { return b.Outbox.MessageID == message_id; });
  if (!bundle) return base::Fail(bundle.error());
  return Located{bundle->first, std::nullopt, std::move(bundle->second)};
}

// Writes the located record; a ticket's event follows as its own file, a
// bundle's is already in it.
base::Error Store(const FilesInternal& self, Located& found, std::string_view ticket_event,
                  base::Time now) {
  if (found.bundle) return atomicWriteJSON(found.path, *found.bundle);
  // The ticket goes first, so a failed write leaves no event for a change that was not stored.
  if (base::Error err = atomicWriteJSON(found.path, *found.ticket)) return err;
  return self.writeAuditLocked(TicketEvent(ticket_event, *found.ticket, now));
}

}  // namespace

// Hands out at most one mail per call, tickets before bundles, and stores it as "sending" before
// returning it. If the sender then dies, the entry turns stale and a later call hands it out
// again. The sender reports back with the message and attempt identifiers through one of the two
// marks.
base::Result<MailJob> Files::ClaimPendingMail(base::Duration stale) const {
  const FilesInternal self(*this);
  if (base::Error err = self.requireAreas(AreaAll)) return base::Fail(err);
  // With a zero timeout each running attempt would count as stale at once and be handed out a
  // second time.
  if (stale <= base::Duration::zero()) {
    return base::Fail(base::Error::New("mail claim stale timeout must be positive"));
  }
  std::optional<MailJob> job;
  base::Error err = self.withLock([&]() -> base::Error {
    const std::string tickets = self.dir(kTicketsDir);
    base::Result<std::vector<std::string>> names = listJSONNames(tickets);
    if (!names) return names.error();
    base::Time now = self.now();
    for (const std::string& name : *names) {
      const std::string path = tickets + "/" + name;
      base::Result<Ticket> ticket = self.readTicketPathLocked(path);
      if (!ticket) return ticket.error();
      MailOutboxEntry& entry = ticket->InvitationOutbox;
      // A ticket without a message identifier has no invitation to send.
      if (entry.MessageID.empty()) continue;
      // The reset is made in memory only. A reset entry cannot be backing off, so it goes on to
      // either the expiry or the new attempt below, and both write the ticket.
      ResetStale(entry, now, stale);
      if (entry.DeliveryState != kDeliveryPending) continue;
      // Expiry is checked before the back-off, so an expired entry is closed and wiped even while
      // it would still be waiting for a retry.
      if (!(now < ticket->ExpiresAt)) {
        Finish(entry, kDeliveryFailed);
        entry.LastError = "ticket expired before invitation submission";
        if (base::Error e = atomicWriteJSON(path, *ticket)) return e;
        continue;
      }
      if (BackingOff(entry, now, stale)) continue;
      base::Result<std::string> attempt = randomUUID(random_);
      if (!attempt) return attempt.error();
      StartAttempt(entry, *std::move(attempt), now);
      // The attempt must be on disk before the job is filled in, or the mail could go out with no
      // record for the marks to match.
      if (base::Error e = atomicWriteJSON(path, *ticket)) return e;
      job = MailJob{entry, ticket->ExpiresAt};
      return self.writeAuditLocked(TicketEvent("invitation_mail_attempt_started", *ticket, now));
    }

    const std::string operations = self.dir(kOperationsDir);
    names = listJSONNames(operations);
    if (!names) return names.error();
    // The time is read again because the ticket scan came first.
    now = self.now();
    for (const std::string& name : *names) {
      if (name.starts_with(kClaimPrefix)) continue;
      const std::string path = operations + "/" + name;
      base::Result<Bundle> bundle = self.readBundlePathLocked(path);
      if (!bundle) return bundle.error();
      MailOutboxEntry& entry = bundle->Outbox;
      // When a stale entry is started again, the recovered event and the started event land in the
      // same write, in that order.
      if (ResetStale(entry, now, stale)) AppendEvent(*bundle, "mail_attempt_recovered", now);
      if (entry.DeliveryState != kDeliveryPending) continue;
      if (!(now < bundle->Operation.ExpiresAt)) {
        Finish(entry, kDeliveryFailed);
        entry.LastError = "operation expired before mail submission";
        AppendEvent(*bundle, "mail_expired", now);
        if (base::Error e = atomicWriteJSON(path, *bundle)) return e;
        continue;
      }
      if (BackingOff(entry, now, stale)) continue;
      base::Result<std::string> attempt = randomUUID(random_);
      if (!attempt) return attempt.error();
      StartAttempt(entry, *std::move(attempt), now);
      AppendEvent(*bundle, "mail_attempt_started", now);
      if (base::Error e = atomicWriteJSON(path, *bundle)) return e;
      job = MailJob{entry, bundle->Operation.ExpiresAt};
      return {};
    }
    // Reached when no ticket or bundle has mail due. Expired entries closed on the way stay
    // closed.
    return ErrNotFound;
  });
  if (err) return base::Fail(err);
  return *std::move(job);
}

base::Error Files::MarkOutboxQueued(std::string_view message_id,
                                    std::string_view attempt_id) const {
  const FilesInternal self(*this);
  if (base::Error err = self.requireAreas(AreaAll)) return err;
  return self.withLock([&]() -> base::Error {
    base::Result<Located> found = Locate(self, message_id);
    if (!found) return found.error();
    MailOutboxEntry& entry = found->entry();
    // Repeating the mark succeeds without writing or adding an event, whatever the attempt
    // identifier, so a caller unsure of its first try can call again.
    if (entry.DeliveryState == kDeliveryQueued) return {};
    // If attempt A went stale and the mail was claimed again as attempt B, a late mark for A is
    // refused and B's state stays untouched.
    if (entry.DeliveryState != kDeliverySending || entry.AttemptID != attempt_id) {
      return ErrMailAttempt;
    }
    const base::Time now = self.now();
    Finish(entry, kDeliveryQueued);
    entry.LastError.clear();
    entry.QueuedAt = now;
    // A ticket's event is not added here; Store writes it from the name it is given.
    if (found->bundle) AppendEvent(*found->bundle, "mail_queued", now);
    return Store(self, *found, "invitation_mail_queued", now);
  });
}

base::Error Files::MarkOutboxFailed(std::string_view message_id, std::string_view attempt_id,
                                    std::string_view reason, bool permanent) const {
  const FilesInternal self(*this);
  if (base::Error err = self.requireAreas(AreaAll)) return err;
  const std::string safe_reason = SafeReason(reason);
  return self.withLock([&]() -> base::Error {
    base::Result<Located> found = Locate(self, message_id);
    if (!found) return found.error();
    MailOutboxEntry& entry = found->entry();
    // Unlike the queued mark, a repeated failure mark is refused, because the first one already
    // moved the entry out of "sending".
    if (entry.DeliveryState != kDeliverySending || entry.AttemptID != attempt_id) {
      return ErrMailAttempt;
    }
    const base::Time now = self.now();
    if (permanent) {
      Finish(entry, kDeliveryFailed);
    } else {
      // The attempt's time stays: the next claims let other mail go first
      // until the stale time has passed.
      entry.DeliveryState = std::string(kDeliveryPending);
      // A second report for this attempt no longer matches. Address and code stay for the retry.
      // With a stale time of 10 minutes, an attempt begun at 12:00 that fails at 12:01 can be
      // claimed again from 12:10.
      entry.AttemptID.clear();
    }
    entry.LastError = safe_reason;
    // For a permanent failure the life cycle step is tried first, and the plain event is added
    // only when the operation's state does not allow that step. A temporary failure leaves the
    // operation's state alone.
    if (found->bundle) {
      if (!permanent) {
        AppendEvent(*found->bundle, "mail_attempt_failed", now);
      } else if (!advance(*found->bundle, Step::kMailFailed, now)) {
        AppendEvent(*found->bundle, "mail_failed", now);
      }
    }
    // The event name matters only for a ticket; for a bundle Store ignores it, since the event was
    // added above.
    return Store(self, *found, permanent ? "invitation_mail_failed" : "invitation_mail_attempt_failed",
                 now);
  });
}

}  // namespace torvex::onboarding
