/*
 * Issues and checks eight-digit codes for invited recipients. RequestCode and Verify both run
 * validate, take the lock file under Root, resolve the invitation through recipient, and then work
 * on the records in that channel's directory. RequestCode writes in a fixed order, which is epoch,
 * budget entry, mail job, last-sent time, so that a crash between two steps leaves a state the
 * next request can continue from. Verify recomputes the code from the stored epoch and writes just
 * when a guess is wrong.
 */
#include "public-shares/recipientotp/service.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/hash.hpp"
#include "base/hmac.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "internal/durable/dirs.hpp"
#include "pkg/onboarding/email.hpp"
#include "pkg/repoworker/channel_mail_queue.hpp"
#include "pkg/repoworker/lock_unix.hpp"
#include "public-shares/gate/token_hash.hpp"

namespace torvex::publicshares::recipientotp {

const base::Error ErrDenied = base::Error::New("recipient OTP request denied");
const base::Error ErrSendBudget = base::Error::New("recipient OTP send budget exhausted");

namespace {

constexpr std::int64_t kDefaultPerInvitation = 5;
constexpr std::int64_t kDefaultPerChannel = 50;

bool validCode(std::string_view code) {
  return code.size() == 8 && code.find_first_not_of("0123456789") == std::string_view::npos;
}

// Whether the outbox holds the job of this mail; an answer that is not
// "no" keeps the budget entry, so mails never outnumber entries.
bool jobMayExist(const std::string& outbox_root, const std::string& message_id) {
  struct stat st {};
  const std::string path = outbox_root + "/" + message_id + ".json";
  // lstat does not follow a link, so whatever sits under the job's name counts as the job. ENOTDIR
  // is a "no" as well: it arises when the outbox root itself is not a directory.
  if (::lstat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

}  // namespace

base::Duration Service::ttl() const {
  return TTL > base::Duration::zero() ? TTL : std::chrono::seconds(300);
}
base::Duration Service::cooldown() const {
  return Cooldown > base::Duration::zero() ? Cooldown : std::chrono::seconds(30);
}
base::Time Service::now() const { return Now ? Now() : base::Clock::SystemNow(); }

base::Error Service::validate() const {
  // Zero passes because it selects the default at the point of use; only negative or oversized
  // budgets are refused here.
  if (SendsPerInvitation < 0 || SendsPerInvitation > 1000 || SendsPerChannel < 0 ||
      SendsPerChannel > 100000) {
    return base::Error::New("recipient OTP send budgets are out of range");
  }
  if (!Root.starts_with('/') || Key.size() < 32 || !Channels || !Outbox.Root.starts_with('/')) {
    return base::Error::New("recipient OTP service is incomplete");
  }
  // The lock file lives inside Root, so the directory has to exist before either caller tries to
  // lock.
  return durable::MkdirAll(Root, 0700);
}

base::Result<Service::found> Service::recipient(std::string_view alias, std::string_view slug,
                                                std::string_view invitation,
                                                std::string_view email) const {
  // The explicit length 3 matters: a plain literal would end at its leading NUL and leave nothing
  // to search for.
  if (invitation.empty() || invitation.size() > 256 ||
      invitation.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return base::Fail(ErrDenied);
  }
  found f;
  const std::string a(alias), s(slug);
  // A share address wins over an upload address of the same alias and slug. For an upload, just
  // the four fields copied below are filled in; the rest of the record keeps its defaults.
  if (base::Result<channel::Record> share = Channels->ResolveAddress(a, s)) {
    f.record = std::move(*share);
  } else if (base::Result<channel::UploadRecord> up = Channels->ResolveUploadAddress(a, s)) {
    f.upload = true;
    f.record.ChannelID = up->ChannelID;
    f.record.Alias = up->Alias;
    f.record.Slug = up->Slug;
    f.record.Recipients = up->Recipients;
  } else {
    return base::Fail(ErrDenied);
  }
  f.invitation_sha256 = gate::TokenHash(invitation);
  const channel::RecipientCredential* match = nullptr;
  // The loop runs on after a match, so its duration does not tell which recipient matched.
  for (const channel::RecipientCredential& c : f.record.Recipients) {
    if (base::ConstantTimeEqual(c.token_sha256, f.invitation_sha256)) match = &c;
  }
  if (!match) return base::Fail(ErrDenied);
  if (f.upload || !email.empty()) {
    base::Result<std::string> asked = onboarding::canonicalEmail(email);
    base::Result<std::string> invited = onboarding::canonicalEmail(match->email);
    if (!asked || !invited ||
        !base::ConstantTimeEqual(base::ToLower(*asked), base::ToLower(*invited))) {
      return base::Fail(ErrDenied);
    }
  }
  f.credential = *match;
  return f;
}

std::string Service::code(const state& s) const {
  std::string message(kCodeLabel);
  // The NUL before each part keeps the field boundaries in the MAC: without it "ab" + "c" and "a"
  // + "bc" would give the same message.
  for (const std::string* part : {&s.ChannelID, &s.InvitationSHA256, &s.Epoch}) {
    message.push_back('\0');
    message += *part;
  }
  const base::Sha256Digest mac = base::HmacSha256(Key, message);
  std::uint64_t n = 0;
  // Reads the first eight MAC bytes as a big-endian number. If they were six zeros, then 1 and 2,
  // n would be 258 and the code "00000258"; the padding keeps the length that validCode demands.
  for (int i = 0; i < 8; ++i) n = (n << 8) | mac[static_cast<std::size_t>(i)];
  return fmt::format("{:08d}", n % 100'000'000u);
}

base::Error Service::RequestCode(const Request& request) const {
  if (base::Error err = validate()) return err;
  // One lock spans everything from reading the budget to the last write, so two requests cannot
  // both decide on the same old budget.
  return repoworker::WithFileLockContext(base::Background(), lockPath(), [&]() -> base::Error {
    base::Result<found> f =
        recipient(request.Alias, request.Slug, request.Invitation, request.Email);
    if (!f) return f.error();
    const base::Time at = now();
    const std::string dir = channelDir(f->record.ChannelID);
    base::Result<sendBudget> loaded = readBudget(dir, f->record.ChannelID);
    if (!loaded) return loaded.error();
    sendBudget budget = prune(std::move(*loaded), at);
    // The budget is judged before any state is touched, so a refused request creates no new epoch.
    switch (decide(budget, f->invitation_sha256, at,
                   SendsPerInvitation > 0 ? SendsPerInvitation : kDefaultPerInvitation,
                   SendsPerChannel > 0 ? SendsPerChannel : kDefaultPerChannel, cooldown())) {
      case Decision::kTooSoon:
        return {};
      case Decision::kExhausted:
        return ErrSendBudget;
      case Decision::kAllowed:
        break;
    }
    base::Result<state> s =
        readState(dir, f->record.ChannelID, f->invitation_sha256, maxAttempts());
    // Just a missing state leads to a fresh one. Any other read error ends the request, so a
    // damaged record is not overwritten.
    if (!s && !s.error().is(base::ErrNotExist)) return s.error();
    // A state whose expiry equals the current time already counts as expired. An unexpired one is
    // reused, so a resend carries the same code.
    if (!s || !(s->ExpiresAt > at)) {
      base::Result<base::Uuid> epoch = base::NewRandomUuid();
      if (!epoch) return epoch.error();
      state fresh{std::string(kStateSchema),
                  f->record.ChannelID,
                  f->invitation_sha256,
                  epoch->to_string(),
                  at,
                  at.add(ttl()),
                  base::Time(),
                  0};
      if (base::Error err = writeState(dir, fresh)) return err;
      if (AfterWrite) AfterWrite(1);
      s = std::move(fresh);
    }
    // This check does not depend on the budget: a state stamped less than a cooldown ago stops the
    // request even if the budget has lost its entry.
    if (!s->LastSentAt.is_zero() && at.sub(s->LastSentAt) < cooldown()) return {};
    const sendBudget before = budget;
    budget.Sends.push_back({f->invitation_sha256, at});
    // The entry goes to disk before the job. A crash in between costs the recipient one send,
    // whereas the reverse order could leave a mail that was never counted.
    if (base::Error err = writeBudget(dir, budget)) return err;
    if (AfterWrite) AfterWrite(2);
    if (base::Error err =
            Outbox.DeliverRecipientOTP(f->record, f->credential.email, request.Invitation, s->Epoch,
                                       code(*s), s->ActivatedAt, s->ExpiresAt)) {
      // No mail went out: give the entry back, or a visitor retrying through
      // an outbox outage would be locked out for a day without a code.
      base::Result<std::string> address = onboarding::canonicalEmail(f->credential.email);
      if (address && !jobMayExist(Outbox.Root, repoworker::recipientCodeMessageID(
                                                   f->record.ChannelID, s->Epoch, *address))) {
        if (base::Error back = writeBudget(dir, before)) return base::Error::Join({err, back});
      }
      return err;
    }
    if (AfterWrite) AfterWrite(3);
    // Stamped after delivery succeeded; a failed delivery leaves the old time, so the check above
    // does not hold up the retry.
    s->LastSentAt = at;
    return writeState(dir, *s);
  });
}

base::Result<Grant> Service::Verify(const VerifyRequest& request) const {
  // Malformed codes end here, before the lock and the state, and so do not use up an attempt.
  if (!validCode(request.Code)) return base::Fail(ErrDenied);
  if (base::Error err = validate()) return base::Fail(err);
  Grant grant;
  base::Error err =
      repoworker::WithFileLockContext(base::Background(), lockPath(), [&]() -> base::Error {
        base::Result<found> f =
            recipient(request.Alias, request.Slug, request.Invitation, request.Email);
        if (!f) return ErrDenied;
        const base::Time at = now();
        const std::string dir = channelDir(f->record.ChannelID);
        base::Result<state> s =
            readState(dir, f->record.ChannelID, f->invitation_sha256, maxAttempts());
        // At the limit even the right code is refused, without being compared. A new epoch starts
        // again at zero attempts.
        if (!s || !(s->ExpiresAt > at) || s->FailedAttempts >= maxAttempts()) return ErrDenied;
        // Success writes nothing, so the same code yields an equal Grant again until the epoch
        // expires.
        if (base::ConstantTimeEqual(code(*s), request.Code)) {
          grant = {f->invitation_sha256, s->Epoch, s->ExpiresAt};
          return {};
        }
        // The failure is saved before the answer goes out. If saving fails, the caller gets that
        // error instead of ErrDenied.
        ++s->FailedAttempts;
        if (base::Error werr = writeState(dir, *s)) return werr;
        return ErrDenied;
      });
  if (err) return base::Fail(err);
  return grant;
}

}  // namespace torvex::publicshares::recipientotp
