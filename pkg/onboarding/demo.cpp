// Demo admission: an operation without a ticket, limited per installation,
// client address and e-mail address and by the space left for demo realms.
#include <arpa/inet.h>

#include <cstring>
#include <optional>
#include <vector>

#include "base/encoding.hpp"
#include "base/hmac.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "pkg/onboarding/demo.hpp"
#include "pkg/onboarding/email.hpp"
#include "pkg/onboarding/files.hpp"
#include "pkg/onboarding/files_internal.hpp"
#include "pkg/onboarding/onboard_protocol.hpp"
#include "pkg/onboarding/state.hpp"

namespace torvex::onboarding {

namespace {

// Mixed into every demo hash of a server; any fixed 12 bytes serve.
constexpr std::string_view kDemoHashLabel = "torvex-demo1";
// Changing the label changes the demo hashes, so stored origins would no longer match new requests
// from the same place.
static_assert(kDemoHashLabel.size() == 12);

// The wait reported when space is short but no live demo exists whose end could be awaited.
constexpr auto kNoLiveDemoWait = std::chrono::hours(1);

// The refusal being chosen: the longest wait wins, and a used installation
// wins over everything.
void Offer(std::optional<DemoRefusal>& chosen, std::string_view code, base::Duration wait) {
  // The first offer is taken as it is. A later one must wait strictly longer, so a tie keeps the
  // earlier code: 10 min pending gives way to 23 h of cooling down, but not the other way round.
  if (!chosen || (chosen->Code != kDemoInstallationUsed && chosen->RetryAfter < wait)) {
    chosen = DemoRefusal{std::string(code), wait};
  }
}

}  // namespace

base::Result<std::string> canonicalIPAddress(std::string_view text) {
  const base::Error invalid = base::Error::New("invalid IP address");
  // inet_pton reads a C string and would stop at an embedded NUL, accepting the text before it, so
  // such input is refused first.
  if (text.empty() || text.find('\0') != std::string_view::npos) return base::Fail(invalid);
  const std::string whole(text);
  in_addr v4{};
  if (::inet_pton(AF_INET, whole.c_str(), &v4) == 1) {
    char buf[INET_ADDRSTRLEN];
    return std::string(::inet_ntop(AF_INET, &v4, buf, sizeof buf));
  }
  // inet_pton takes no zone, so "fe80::1%eth0" is split at the percent sign and the zone put back
  // at the end. An IPv4 address with a zone fails as IPv6 too.
  const std::size_t percent = whole.find('%');
  const std::string address = whole.substr(0, percent);
  std::string zone = percent == std::string::npos ? "" : whole.substr(percent + 1);
  if (percent != std::string::npos && zone.empty()) return base::Fail(invalid);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return base::Fail(invalid);
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], 4);
    char buf[INET_ADDRSTRLEN];
    return std::string(::inet_ntop(AF_INET, &v4, buf, sizeof buf));
  }
  char buf[INET6_ADDRSTRLEN];
  std::string out = ::inet_ntop(AF_INET6, &v6, buf, sizeof buf);
  if (!zone.empty()) out += "%" + zone;
  return out;
}

base::Result<std::string> DemoClientAddress(std::string_view ssh_connection) {
  const std::vector<std::string_view> fields = base::Fields(ssh_connection);
  // Fields splits at runs of white space. The other three fields must be present, but their
  // contents are not checked.
  if (fields.size() != 4) return base::Fail(base::Error::New("SSH_CONNECTION is not set by sshd"));
  base::Result<std::string> address = canonicalIPAddress(fields[0]);
  if (!address) {
    return base::Fail(base::Error::New("SSH_CONNECTION client address is invalid"));
  }
  return address;
}

bool validDemoInstallationUID(std::string_view text) {
  base::Result<base::Uuid> parsed = base::ParseUuid(text);
  // The round trip refuses other spellings the parser may accept, so one installation cannot
  // appear under several texts and hashes.
  return parsed && parsed->to_string() == text;
}

std::string Files::demoHash(std::string_view kind, std::string_view value) const {
  std::string message(kDemoHashLabel);
  message.append(kind);
  // The NUL ends the kind, so kind and value cannot run together: "ip" with one value never forms
  // the same message as "uid" with another.
  message.push_back('\0');
  message.append(value);
  // The keyed digest is 32 bytes, which makes 43 base64url characters without padding. The stored
  // origin thus holds hashes, not the address or e-mail themselves.
  const base::Sha256Digest mac = base::HmacSha256(FilesInternal(*this).pepper(), message);
  return base::Base64URLEncode(
      std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()),
      base::Padding::kWithout);
}

// The quota check: a refusal (as its error), a failure, or admission.
base::Error demoAdmitLocked(const FilesInternal& self, const DemoAdmission& admission,
                            base::Time now, const DemoOrigin& origin) {
  base::Result<std::vector<Bundle>> bundles = self.readBundlesLocked();
  if (!bundles) return bundles.error();
  std::optional<DemoRefusal> chosen;
  std::int64_t live = 0;
  std::optional<base::Time> earliest_end;
  // One pass does two jobs: it picks the refusal that concerns this origin, and it counts the live
  // demos of all origins for the space check below.
  for (const Bundle& bundle : *bundles) {
    if (!bundle.DemoOrigin) continue;
    const DemoOrigin& o = *bundle.DemoOrigin;
    const Operation& op = bundle.Operation;
    std::optional<base::Time> live_until;
    if (op.ActivatedAt) {
      const base::Time realm_end = op.ActivatedAt->add(admission.RealmTTL);
      // This bypasses Offer to replace whatever was chosen before. No time is compared, so an
      // activated demo blocks its installation for as long as its bundle is stored, and the wait
      // is zero because waiting does not help.
      if (o.UIDHash == origin.UIDHash) chosen = DemoRefusal{std::string(kDemoInstallationUsed), {}};
      // The block starts when the realm ends, not at activation. With a 2 h realm and a 24 h
      // block, an activation 3 h ago leaves 2 + 24 - 3 = 23 h to wait.
      const base::Time block_end = realm_end.add(admission.IPBlock);
      if (o.IPHash == origin.IPHash && now < block_end) {
        Offer(chosen, kDemoAddressCoolingDown, block_end.sub(now));
      }
      // An ended realm keeps its share of the space through the grace period.
      live_until = realm_end.add(admission.ReapGrace);
    } else if (now < op.ExpiresAt && op.State != kStateExpired && op.State != kStateOTPExhausted) {
      // One match is enough: an open request blocks others from the same installation, address or
      // mailbox until it expires.
      if (o.UIDHash == origin.UIDHash || o.IPHash == origin.IPHash ||
          o.EmailHash == origin.EmailHash) {
        Offer(chosen, kDemoRequestPending, op.ExpiresAt.sub(now));
      }
      live_until = op.ExpiresAt;
    }
    if (live_until && now < *live_until) {
      ++live;
      if (!earliest_end || *live_until < *earliest_end) earliest_end = *live_until;
    }
  }
  // Refusals about the origin come before the space check, so FreeBytes is not called for them.
  if (chosen) return chosen->error();
  base::Result<std::int64_t> free = admission.FreeBytes();
  if (!free) return free.error();
  std::int64_t needed = 0;
  // Each live demo counts with its full quota, plus one for the new realm. With a quota of 1000
  // and one live demo, 2000 bytes must be free and 1999 are refused. A product too large for 64
  // bits counts as lack of space.
  const bool overflow = __builtin_mul_overflow(admission.RealmQuota, live + 1, &needed);
  if (!overflow && *free >= needed) return {};
  // The earliest end is the first moment at which the count can drop.
  const base::Duration wait = earliest_end ? earliest_end->sub(now) : base::Duration(kNoLiveDemoWait);
  return DemoRefusal{std::string(kDemoCapacity), wait}.error();
}

base::Result<TakeReceipt> Files::TakeDemo(std::string_view email,
                                          std::string_view installation_uid,
                                          std::string_view client_address,
                                          std::string_view request_id,
                                          const DemoAdmission& admission) const {
  const FilesInternal self(*this);
  if (base::Error err = self.requireAdmission()) return base::Fail(err);
  base::Result<std::string> address = canonicalEmail(email);
  if (!address) return base::Fail(address.error());
  if (!validDemoInstallationUID(installation_uid)) {
    return base::Fail(base::Error::New("installation_uid must be a UUID"));
  }
  if (!canonicalIPAddress(client_address)) {
    return base::Fail(base::Error::New("demo client address is invalid"));
  }
  if (base::Error err = validateOnboardingRequestID(request_id)) return base::Fail(err);
  if (admission.RealmTTL <= base::Duration::zero() || admission.IPBlock < base::Duration::zero() ||
      admission.RealmQuota <= 0 || !admission.FreeBytes) {
    return base::Fail(base::Error::New("demo admission is incomplete"));
  }
  DemoOrigin origin;
  origin.Schema = kDemoOriginSchema;
  origin.IPHash = demoHash("ip", client_address);
  origin.UIDHash = demoHash("uid", installation_uid);
  origin.EmailHash = demoHash("email", *address);

  TakeReceipt receipt;
  // Reading the bundles, checking the quota and writing the new bundle happen under one hold of
  // the lock, so two requests cannot both be admitted on the same count.
  base::Error err = self.withLock([&]() -> base::Error {
    if (base::Error recovered = self.recoverClaimsLocked()) return recovered;
    base::Result<Bundle> stored = self.readBundlePathLocked(self.bundlePath(request_id));
    if (stored) {
      const std::optional<DemoOrigin>& o = stored->DemoOrigin;
      // A repeated request gets its stored receipt before any quota is checked; otherwise its own
      // open operation would refuse it as pending. CreatedAt is left out of the comparison because
      // a retry comes later. A bundle without a demo origin is a conflict.
      if (o && o->Schema == origin.Schema && o->IPHash == origin.IPHash &&
          o->UIDHash == origin.UIDHash && o->EmailHash == origin.EmailHash) {
        receipt = receiptOf(*stored);
        return {};
      }
      return ErrRequestConflict;
    }
    // Only a missing bundle lets a new one be made; a failed read must not lead to a second
    // operation under this id.
    if (!stored.error().is(ErrNotFound)) return stored.error();

    const base::Time now = self.now();
    if (base::Error refused = demoAdmitLocked(self, admission, now, origin)) return refused;

    base::Result<std::string> ticket_id = randomUUID(self.random());
    if (!ticket_id) return ticket_id.error();
    Ticket ticket;
    ticket.Schema = kTicketSchema;
    ticket.TicketID = *ticket_id;
    ticket.EmailDeliveryAddress = *address;
    ticket.ApprovedPolicy.Kind = kKindDesktop;
    ticket.CreatedAt = now;
    ticket.ExpiresAt = now.add(self.operationTTL());
    base::Result<Bundle> bundle = self.bundleFromTicketLocked(request_id, now, ticket);
    if (!bundle) return bundle.error();
    origin.CreatedAt = now;
    bundle->DemoOrigin = origin;
    // Nothing has been written yet, so a refused step leaves no operation behind.
    if (!advance(*bundle, Step::kDemoStarted, now)) {
      return base::Error::New("demo admission refused by the operation life cycle");
    }
    if (base::Error written = self.writeNewBundleLocked(request_id, *bundle)) return written;
    receipt = receiptOf(*bundle);
    return {};
  });
  if (err) return base::Fail(err);
  return receipt;
}

}  // namespace torvex::onboarding
