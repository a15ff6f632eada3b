// Ticket and invitation admission: a ticket moves into a claim, becomes the
// request's bundle there and then takes the bundle's name.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/hmac.hpp"
#include "base/uuid.hpp"
#include "pkg/onboarding/email.hpp"
#include "pkg/onboarding/files.hpp"
#include "pkg/onboarding/files_internal.hpp"
#include "pkg/onboarding/onboard_protocol.hpp"
#include "pkg/onboarding/state.hpp"

namespace torvex::onboarding {

namespace {

constexpr std::size_t kMinPepperBytes = 32;
// In base64url without padding, 32 bytes make 43 characters.
constexpr std::size_t kTokenBytes = 32;

// lstat looks at the name itself, so a dangling symlink counts as present; any failure counts as
// absent.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The expired ticket is deleted for good, with a record of why.
base::Error ExpireTicketLocked(const FilesInternal& self, const std::string& path,
                               const Ticket& ticket, base::Time now) {
  if (::unlink(path.c_str()) != 0) return base::SystemError("remove " + path, errno);
  // Made durable before the record is written, so that a crash cannot leave a record of expiry
  // beside a ticket that is back.
  if (base::Error err = syncDirectory(self.dir(kTicketsDir))) return err;
  AuditEvent event;
  event.Event = "ticket_expired";
  event.Actor = kActorOnboard;
  event.ObjectType = kObjectTicket;
  event.ObjectID = ticket.TicketID;
  event.At = now;
  if (base::Error err = self.writeAuditLocked(event)) return err;
  // Success ends in an error too: for the caller an expired ticket is as good as none.
  return ErrTicketUnavailable;
}

// Expiry, then the claim of a found ticket.
base::Result<TakeReceipt> AdmitTicketLocked(const FilesInternal& self, const std::string& path,
                                            const Ticket& ticket, std::string_view request_id,
                                            const std::function<base::Error(Bundle&)>& finish) {
  const base::Time now = self.now();
  // At exactly `ExpiresAt` the ticket has already expired.
  if (!(now < ticket.ExpiresAt)) return base::Fail(ExpireTicketLocked(self, path, ticket, now));
  const std::string claim = self.claimPath(request_id);
  struct stat st {};
  // Both callers run `recoverClaimsLocked` first, so a claim still here is one that recovery did
  // not clear away; the request is refused rather than claimed again.
  if (::lstat(claim.c_str(), &st) == 0) return base::Fail(ErrRequestConflict);
  if (errno != ENOENT) return base::Fail(base::SystemError("lstat " + claim, errno));
  base::Result<Bundle> bundle = self.claimTicketLocked(path, ticket, request_id, now, finish);
  if (!bundle) {
    // A missing file means a lost ticket only when neither ticket nor claim is left. If one of
    // them is still on disk, the original error goes up unchanged.
    if (bundle.error().is(base::ErrNotExist) && !Exists(path) && !Exists(claim)) {
      return base::Fail(ErrTicketUnavailable);
    }
    return base::Fail(bundle.error());
  }
  return receiptOf(*bundle);
}

bool HasEvent(const Bundle& bundle, std::string_view event) {
  return std::any_of(bundle.Audit.begin(), bundle.Audit.end(),
                     [&](const AuditEvent& e) { return e.Event == event; });
}

}  // namespace

// First answers and repeats both go through here, so a repeat gets the same receipt as long as
// these fields stay as stored.
TakeReceipt receiptOf(const Bundle& bundle) {
  const Operation& op = bundle.Operation;
  return TakeReceipt{.OperationID = op.OperationID,
                     .OnboardingRequestID = op.OnboardingRequestID,
                     .AssignedReversePort = op.AssignedReversePort,
                     .ExpiresAt = op.ExpiresAt};
}

base::Error FilesInternal::requireAdmission() const {
  if (base::Error err = requireAreas(AreaAll)) return err;
  // A pepper of 31 bytes is refused like an absent one, and a handle opened without the OTP need
  // is refused whatever its pepper.
  if (!needOTP() || pepper().size() < kMinPepperBytes) {
    return base::Error::New("onboarding repository access does not include OTP secret");
  }
  return {};
}

base::Error FilesInternal::writeNewBundleLocked(std::string_view request_id,
                                                const Bundle& bundle) const {
  if (base::Error err = atomicWriteJSON(bundlePath(request_id), bundle)) return err;
  // The sync makes the new name itself last through a crash. If it fails, an error is returned
  // although the bundle is already in place.
  return syncDirectory(dir(kOperationsDir));
}

base::Result<TakeReceipt> Files::Take(std::string_view email, std::string_view request_id) const {
  const FilesInternal self(*this);
  if (base::Error err = self.requireAdmission()) return base::Fail(err);
  base::Result<std::string> address = canonicalEmail(email);
  if (!address) return base::Fail(address.error());
  if (base::Error err = validateOnboardingRequestID(request_id)) return base::Fail(err);

  TakeReceipt receipt;
  base::Error err = self.withLock([&]() -> base::Error {
    // Claims left by an interrupted admission are settled before anything is looked up, so this
    // request's own claim can be found below as a bundle.
    if (base::Error recovered = self.recoverClaimsLocked()) return recovered;
    // A known request is answered from its bundle: its ticket is spent by then, and the address is
    // not compared.
    base::Result<Bundle> stored = self.readBundlePathLocked(self.bundlePath(request_id));
    if (stored) {
      receipt = receiptOf(*stored);
      return {};
    }
    // Only an absent bundle leads on to a ticket; one that cannot be read stops here, before a
    // ticket is spent.
    if (!stored.error().is(ErrNotFound)) return stored.error();
    const std::string path = self.ticketPath(*address);
    base::Result<Ticket> ticket = self.readTicketPathLocked(path);
    if (!ticket) return ticket.error().is(base::ErrNotExist) ? ErrTicketUnavailable : ticket.error();
    base::Result<TakeReceipt> admitted =
        AdmitTicketLocked(self, path, *ticket, request_id, nullptr);
    if (!admitted) return admitted.error();
    receipt = *admitted;
    return {};
  });
  if (err) return base::Fail(err);
  return receipt;
}

base::Result<TakeReceipt> Files::TakeInvitation(std::string_view token,
                                                std::string_view proposed_realm_id,
                                                std::string_view request_id) const {
  const FilesInternal self(*this);
  if (base::Error err = self.requireAdmission()) return base::Fail(err);
  base::Result<std::string> raw = base::Base64URLDecode(token, base::Padding::kWithout);
  // A malformed token, a wrong length or a bad realm gets the same answer as an unknown token. The
  // request ID, checked next, has an error of its own.
  if (token.find('=') != std::string_view::npos || !raw || raw->size() != kTokenBytes ||
      !base::ParseUuid(proposed_realm_id)) {
    return base::Fail(ErrTicketUnavailable);
  }
  if (base::Error err = validateOnboardingRequestID(request_id)) return base::Fail(err);
  const std::string wanted = invitationTokenHash(token);

  TakeReceipt receipt;
  base::Error err = self.withLock([&]() -> base::Error {
    if (base::Error recovered = self.recoverClaimsLocked()) return recovered;
    const std::string bundle_path = self.bundlePath(request_id);
    base::Result<Bundle> stored = self.readBundlePathLocked(bundle_path);
    if (stored) {
      Operation& op = stored->Operation;
      if (op.ProposedRealmID == proposed_realm_id) {
        receipt = receiptOf(*stored);
        return {};
      }
      // An admission interrupted after its claim was completed from the
      // ticket alone, without what the invitation adds: this retry is that
      // request, and supplies it while the code is still to be used.
      if (!op.ProposedRealmID.empty() || HasEvent(*stored, "invitation_accepted") ||
          !HasEvent(*stored, "onboarding_started") || stored->DemoOrigin) {
        // Reached for a different realm, for an invitation already accepted, and for a bundle that
        // lacks the start event or came from a demo.
        return ErrRequestConflict;
      }
      if (op.State == kStateAwaitingTunnel) {
        // If the step is refused, only this copy in memory has changed, as nothing has been
        // written yet.
        op.ProposedRealmID = proposed_realm_id;
        if (!advance(*stored, Step::kInvitationAccepted, self.now())) return ErrRequestConflict;
        if (base::Error written = atomicWriteJSON(bundle_path, *stored)) return written;
      }
      receipt = receiptOf(*stored);
      return {};
    }
    if (!stored.error().is(ErrNotFound)) return stored.error();

    // Ticket files are found by address, not by token, so all of them are read; one that cannot be
    // read fails the whole lookup.
    base::Result<std::map<std::string, Ticket>> tickets = self.readTicketsLocked();
    if (!tickets) return tickets.error();
    const std::pair<const std::string, Ticket>* found = nullptr;
    // Runs to the end even after a match, so the time taken does not tell where the match was.
    // Tickets without a hash are skipped: they admit by address alone.
    for (const auto& entry : *tickets) {
      const std::string& hash = entry.second.InvitationTokenHash;
      if (!hash.empty() && base::ConstantTimeEqual(hash, wanted)) found = &entry;
    }
    if (found == nullptr) return ErrTicketUnavailable;
    // The callback adds the realm and the acceptance event to the bundle being made from the
    // ticket. The branch for a stored bundle above supplies the same two when recovery made the
    // bundle without them.
    base::Result<TakeReceipt> admitted = AdmitTicketLocked(
        self, found->first, found->second, request_id, [&](Bundle& bundle) -> base::Error {
          bundle.Operation.ProposedRealmID = proposed_realm_id;
          // Dated with the bundle's creation time, without a second reading of the clock.
          if (!advance(bundle, Step::kInvitationAccepted, bundle.Operation.CreatedAt)) {
            return base::Error::New("invitation acceptance refused by the operation life cycle");
          }
          return {};
        });
    if (!admitted) return admitted.error();
    receipt = *admitted;
    return {};
  });
  if (err) return base::Fail(err);
  return receipt;
}

}  // namespace torvex::onboarding
