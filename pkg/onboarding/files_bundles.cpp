// Bundles made from tickets, the claim that turns one into the other and its
// crash recovery, reverse ports, and reading an operation.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>

#include "base/files.hpp"
#include "base/quote.hpp"
#include "base/uuid.hpp"
#include "pkg/onboarding/files.hpp"
#include "pkg/onboarding/files_internal.hpp"
#include "pkg/onboarding/state.hpp"

namespace torvex::onboarding {

namespace {

base::Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return base::SystemError("rename " + from + " " + to, errno);
  }
  return {};
}

// Expects a path with a slash in it, as the store's joined paths have; without one the whole
// string comes back.
std::string DirOf(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

// Renames and makes both directories' entries durable.
base::Error MoveDurably(const std::string& from, const std::string& to) {
  if (base::Error err = Rename(from, to)) return err;
  // The rename has already happened here, so an error from either sync leaves the file under its
  // new name.
  if (base::Error err = syncDirectory(DirOf(from))) return err;
  if (DirOf(to) == DirOf(from)) return {};
  return syncDirectory(DirOf(to));
}

// Every name in `dir` that begins with `prefix`, in ascending byte order.
base::Result<std::vector<std::string>> NamesWithPrefix(const std::string& dir,
                                                       std::string_view prefix) {
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(dir);
  if (!entries) return base::Fail(entries.error());
  std::vector<std::string> names;
  for (const base::DirEntry& entry : *entries) {
    if (entry.name.starts_with(prefix)) names.push_back(entry.name);
  }
  return names;
}

}  // namespace

// Rounds up so that a wait is not understated: 61 s gives 1 with a remainder, so 2, while exactly
// 120 s gives 2. Testing the remainder avoids the overflow that adding a minute before dividing
// could cause.
std::int64_t minutesRoundedUp(base::Duration wait) {
  const std::int64_t ns = wait.count();
  if (ns <= 0) return 0;
  constexpr std::int64_t kMinute = 60'000'000'000;
  return ns / kMinute + (ns % kMinute > 0 ? 1 : 0);
}

// Builds the bundle in memory only; the ticket file is left to the caller. The chosen port is not
// reserved until the bundle is stored, so the caller must hold the store lock until then, or
// another program could pick the same port.
base::Result<Bundle> FilesInternal::bundleFromTicketLocked(std::string_view request_id,
                                                           base::Time now,
                                                           const Ticket& ticket) const {
  base::Result<std::string> operation_id = randomUUID(f_.random_);
  if (!operation_id) return base::Fail(operation_id.error());
  base::Result<std::string> message_id = randomUUID(f_.random_);
  if (!message_id) return base::Fail(message_id.error());
  base::Result<std::string> client_id = randomUUID(f_.random_);
  if (!client_id) return base::Fail(client_id.error());
  base::Result<OTPCode> otp = generateOTP(f_.random_);
  if (!otp) return base::Fail(otp.error());
  base::Result<std::uint16_t> port = allocatePortLocked(now);
  if (!port) return base::Fail(port.error());

  Bundle bundle;
  bundle.Schema = kBundleSchema;
  Operation& op = bundle.Operation;
  op.Schema = kOperationSchema;
  op.OperationID = *operation_id;
  op.ClientID = *client_id;
  op.OnboardingRequestID = request_id;
  // The operation keeps only a hash and the locator of the code. The code itself goes into the
  // mail entry below, because the message has to carry it.
  op.OTPHash = hashOTP(otp->Code);
  op.OTPLocator = otp->Locator;
  op.ApprovedPolicy = ticket.ApprovedPolicy;
  op.AssignedReversePort = *port;
  op.AttemptsLeft = f_.otp_attempts_;
  op.CreatedAt = now;
  op.ExpiresAt = now.add(f_.operation_ttl_);
  MailOutboxEntry& mail = bundle.Outbox;
  mail.Schema = kMailOutboxSchema;
  mail.MessageID = *message_id;
  mail.OperationID = *operation_id;
  mail.DeliveryAddress = ticket.EmailDeliveryAddress;
  mail.OTP = otp->Code;
  mail.Template = kOTPMailTemplate;
  mail.DeliveryState = kDeliveryPending;
  mail.RetryCount = 0;
  mail.CreatedAt = now;
  // Comes after the fields are filled in, and leaves the state change to the life cycle rules. A
  // refusal here makes claimTicketLocked give the ticket back.
  if (!advance(bundle, Step::kClaim, now)) {
    return base::Fail(base::Error::New("onboarding claim refused by the operation life cycle"));
  }
  return bundle;
}

// Turns a ticket into a bundle through a claim file: move the ticket there, overwrite it with the
// bundle, rename it to its final name. Whichever step is interrupted, the claim holds either the
// whole ticket or the whole bundle, and recoverClaimsLocked can finish from both.
base::Result<Bundle> FilesInternal::claimTicketLocked(
    const std::string& ticket_path, const Ticket& ticket, std::string_view request_id,
    base::Time now, const std::function<base::Error(Bundle&)>& finish) const {
  const std::string claim = claimPath(request_id);
  if (base::Error err = MoveDurably(ticket_path, claim)) return base::Fail(err);
  base::Result<Bundle> bundle = bundleFromTicketLocked(request_id, now, ticket);
  // finish may be empty and runs only on a bundle that was built. Its error counts like a build
  // error, so the caller can still refuse the request without using up the ticket.
  base::Error built = bundle ? (finish ? finish(*bundle) : base::Error()) : bundle.error();
  if (built) {
    // The ticket is still whole in the claim: give it back.
    if (base::Error err = MoveDurably(claim, ticket_path)) {
      // Both errors are reported, since the ticket may now be left under the claim name.
      return base::Fail(base::Error::Join({built, err}));
    }
    return base::Fail(built);
  }
  // A failure from here on no longer gives the ticket back, because the claim may already hold the
  // bundle. What remains is left for recoverClaimsLocked.
  if (base::Error err = atomicWriteJSON(claim, *bundle)) return base::Fail(err);
  if (base::Error err = Rename(claim, bundlePath(request_id))) return base::Fail(err);
  // Claim and bundle lie in the same directory, so one sync covers both names.
  if (base::Error err = syncDirectory(dir(kOperationsDir))) return base::Fail(err);
  return bundle;
}

// Removes leftover temporary files, then completes each claim according to the schema found in it.
// It can be run again after an interruption, as a claim keeps its name until it holds a bundle.
base::Error FilesInternal::recoverClaimsLocked() const {
  for (std::string_view name : {kTicketsDir, kOperationsDir, kAuditDir}) {
    const std::string d = dir(name);
    base::Result<std::vector<std::string>> temps = NamesWithPrefix(d, kTempPrefix);
    if (!temps) return temps.error();
    for (const std::string& temp : *temps) {
      const std::string path = d + "/" + temp;
      // A file that is already gone is the result wanted, so ENOENT is no error.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return base::SystemError("remove " + path, errno);
      }
    }
    if (!temps->empty()) {
      if (base::Error err = syncDirectory(d)) return err;
    }
  }

  const std::string operations = dir(kOperationsDir);
  base::Result<std::vector<std::string>> claims = NamesWithPrefix(operations, kClaimPrefix);
  if (!claims) return claims.error();
  for (const std::string& name : *claims) {
    if (!name.ends_with(kJSONSuffix)) continue;
    // With a 7-character prefix and a 5-character suffix, a 48-character name leaves the 36
    // characters of a UUID. A name with nothing in between gives an empty id, which the check
    // below refuses.
    const std::string request_id =
        name.substr(kClaimPrefix.size(), name.size() - kClaimPrefix.size() - kJSONSuffix.size());
    if (!base::ParseUuid(request_id)) {
      return base::Errorf("invalid claim filename {}", base::quote(name));
    }
    const std::string path = operations + "/" + name;
    base::Result<base::Fd> fd = base::OpenFile(path, O_RDONLY | O_NONBLOCK);
    if (!fd) return fd.error();
    base::Result<std::string> data = base::ReadAll(fd->get(), std::string::npos);
    if (!data) return data.error().wrap("read " + path);
    (void)fd->close();
    base::Result<std::string> schema = recordSchema(*data);
    if (!schema) return schema.error();

    // The claim stopped before the bundle was written. A new one is built with fresh ids and code
    // and a life time counted from now; the finish step of claimTicketLocked is not run, so
    // whatever it would have added is absent.
    if (*schema == kTicketSchema) {
      Ticket ticket;
      if (base::Error err = decodeStrict(*data, kTicketSchema, ticket)) return err;
      base::Result<Bundle> bundle = bundleFromTicketLocked(request_id, now(), ticket);
      if (!bundle) return bundle.error();
      // Written before the rename below, so the bundle's final name never holds a ticket.
      if (base::Error err = atomicWriteJSON(path, *bundle)) return err;
    } else if (*schema == kBundleSchema || *schema == kBundleSchemaV3 ||
               *schema == kBundleSchemaV2) {
      Bundle bundle;
      // Decoded only as a check. The file keeps its bytes, and an older schema is relabelled when
      // readBundlePathLocked reads it.
      if (base::Error err = decodeStrict(*data, *schema, bundle)) return err;
    } else {
      return base::Errorf("unsupported claim schema {}", base::quote(*schema));
    }
    // Done before the next claim is handled, so that allocatePortLocked, which skips claim files,
    // already counts this bundle's port.
    if (base::Error err = Rename(path, bundlePath(request_id))) return err;
    if (base::Error err = syncDirectory(operations)) return err;
  }
  return {};
}

// Collects the ports of live operations and lets the allocator choose another one from the
// configured range. Ports of operations no longer live count as free, though their bundles are
// still on disk.
base::Result<std::uint16_t> FilesInternal::allocatePortLocked(base::Time now) const {
  base::Result<std::vector<Bundle>> bundles = readBundlesLocked();
  if (!bundles) return base::Fail(bundles.error());
  std::set<std::uint16_t> held;
  std::optional<base::Time> earliest;
  for (const Bundle& b : *bundles) {
    if (!is_live(b.Operation, now)) continue;
    held.insert(b.Operation.AssignedReversePort);
    if (!earliest || b.Operation.ExpiresAt < *earliest) earliest = b.Operation.ExpiresAt;
  }
  base::Result<std::uint16_t> port =
      f_.port_allocator_(f_.reverse_port_first_, f_.reverse_port_last_,
                         [&held](std::uint16_t p) { return held.contains(p); });
  // The hint is added only when the range is used up and a live operation exists to take an expiry
  // from. Wrapf numbers the wrapped error after the other arguments, so {1} is the error and {0}
  // the minutes: with 90 s left the text ends in "2 min".
  if (!port && port.error().is(ErrNoReversePort) && earliest) {
    return base::Fail(base::Wrapf(port.error(), "{1}; next activation slot expiry in {0} min",
                                  minutesRoundedUp(earliest->sub(now))));
  }
  return port;
}

base::Result<Operation> Files::GetOperation(std::string_view operation_id) const {
  const FilesInternal self(*this);
  if (base::Error err = self.requireAreas(AreaOperations)) return base::Fail(err);
  Operation found;
  base::Error err = self.withLock([&]() -> base::Error {
    base::Result<std::pair<std::string, Bundle>> match = self.findBundleLocked(
        [&](const Bundle& b) { return b.Operation.OperationID == operation_id; });
    if (!match) return match.error();
    // Only the operation leaves the lock; the mail entry, which may hold the code and the address,
    // is dropped with the rest of the bundle.
    found = std::move(match->second.Operation);
    return {};
  });
  if (err) return base::Fail(err);
  return found;
}

}  // namespace torvex::onboarding
