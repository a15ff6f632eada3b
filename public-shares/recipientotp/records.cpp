/*
 * Reads, checks and writes the JSON records behind recipient codes and the mails sent for a
 * channel, and decides whether another mail may go. Text read from disk passes through parseState
 * or parseBudget, and both kinds of record are written through writeRecord, which swaps in a
 * finished file. A budget should go through prune before decide, since decide does not look at the
 * 24-hour window itself. Nothing here takes a lock, so callers must serialise a read followed by a
 * write.
 */
#include "public-shares/recipientotp/records.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/files.hpp"
#include "base/uuid.hpp"
#include "internal/durable/dirs.hpp"
#include "public-shares/channel/upload_status.hpp"
#include "public-shares/storage/temp_files.hpp"

namespace torvex::publicshares::recipientotp {

const base::Error ErrStateInvalid = base::Error::New("stored recipient OTP state is invalid");
const base::Error ErrBudgetInvalid = base::Error::New("stored recipient OTP budget is invalid");
const base::Error ErrBudgetNotRegular =
    base::Error::New("stored recipient OTP budget is not a bounded regular file");

namespace {

bool lowerHex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool inYears(base::Time t) {
  return !t.is_zero() && t >= base::Time::FromUnix(-62135596800) &&
         t < base::Time::FromUnix(253402300800);
}

base::Result<std::string> readBounded(const std::string& dir, std::string_view name,
                                      std::size_t limit, const base::Error& not_bounded) {
  return channel::readConfinedRegular(dir, name, limit, not_bounded, not_bounded);
}

}  // namespace

// Compares with the id the caller expects, so a budget copied from another channel is refused. An
// empty Sends passes.
base::Error sendBudget::validate(std::string_view channel_id) const {
  if (!base::IsCanonicalUuid(channel_id) || Schema != kBudgetSchema || ChannelID != channel_id ||
      Sends.size() > kMaxBudgetEntries) {
    return base::Error::New("invalid recipient OTP budget envelope");
  }
  for (const budgetEntry& e : Sends) {
    if (!lowerHex64(e.InvitationSHA256) || !inYears(e.At)) {
      return base::Error::New("invalid recipient OTP budget entry");
    }
  }
  return {};
}

base::Result<state> parseState(std::string_view text, std::string_view channel_id,
                               std::string_view invitation_sha256, std::int64_t max_attempts) {
  state s;
  // Decode returns an error, so true means failure. FailedAttempts may equal max_attempts: with a
  // limit of 5, counts 0 to 5 load and 6 is refused.
  if (base::json::Decode(text, s, base::json::Mode::kLenient) || s.Schema != kStateSchema ||
      s.ChannelID != channel_id || s.InvitationSHA256 != invitation_sha256 ||
      !base::ParseUuid(s.Epoch) || s.ActivatedAt.is_zero() || !(s.ExpiresAt > s.ActivatedAt) ||
      s.FailedAttempts < 0 || s.FailedAttempts > max_attempts) {
    return base::Fail(ErrStateInvalid);
  }
  return s;
}

base::Result<sendBudget> parseBudget(std::string_view text, std::string_view channel_id) {
  sendBudget b;
  if (base::json::Decode(text, b, base::json::Mode::kLenient) || b.validate(channel_id)) {
    return base::Fail(ErrBudgetInvalid);
  }
  return b;
}

base::Result<sendBudget> readBudget(const std::string& channel_dir, std::string_view channel_id) {
  base::Result<std::string> text =
      readBounded(channel_dir, kBudgetName, kBudgetLimit, ErrBudgetNotRegular);
  if (!text) {
    if (!text.error().is(base::ErrNotExist)) return base::Fail(text.error());
    // Having no file is not an error; the default carries schema and id so that it can pass
    // validate when written back.
    return sendBudget{std::string(kBudgetSchema), std::string(channel_id), {}};
  }
  return parseBudget(*text, channel_id);
}

base::Result<state> readState(const std::string& channel_dir, std::string_view channel_id,
                              std::string_view invitation_sha256, std::int64_t max_attempts) {
  base::Result<std::string> text = readBounded(
      channel_dir, std::string(invitation_sha256) + ".json", kStateLimit, ErrStateInvalid);
  if (!text) return base::Fail(text.error());
  return parseState(*text, channel_id, invitation_sha256, max_attempts);
}

base::Error writeRecord(const std::string& channel_dir, std::string_view name,
                        std::string_view bytes) {
  if (base::Error err = durable::MkdirAll(channel_dir, 0700)) return err;
  base::Result<base::ConfinedDir> dir = base::ConfinedDir::Open(channel_dir);
  if (!dir) return dir.error();
  base::Result<storage::TempFile> temp = storage::CreateTemp(*dir, kTempPrefix);
  if (!temp) return temp.error();
  // From here until the rename, a failure must remove the temporary file, or it would stay behind
  // in the channel directory.
  auto fail = [&](base::Error err) {
    (void)dir->unlink(temp->name);
    return err;
  };
  if (::fchmod(temp->file.get(), 0600) != 0) {
    return fail(base::SystemError("chmod " + channel_dir + "/" + temp->name, errno));
  }
  if (base::Error err = base::WriteAll(temp->file.get(), bytes)) return fail(err);
  // The contents must reach the disk before the rename; otherwise a crash could leave the final
  // name on an empty or partial file.
  if (::fsync(temp->file.get()) != 0) {
    return fail(base::SystemError("fsync " + channel_dir + "/" + temp->name, errno));
  }
  temp->file = base::Fd();
  if (base::Error err = dir->rename(temp->name, name)) return fail(err);
  // The rename has already happened, so there is no temporary left to remove; an error here means
  // the new record is in place but may not survive a crash.
  return base::FsyncDir(channel_dir);
}

base::Error writeState(const std::string& channel_dir, const state& s) {
  base::Result<std::string> text = base::json::EncodeIndented(s);
  if (!text) return text.error();
  text->push_back('\n');
  return writeRecord(channel_dir, s.InvitationSHA256 + ".json", *text);
}

base::Error writeBudget(const std::string& channel_dir, const sendBudget& b) {
  if (base::Error err = b.validate(b.ChannelID)) return err;
  base::Result<std::string> text = base::json::EncodeIndented(b);
  if (!text) return text.error();
  text->push_back('\n');
  // readBudget passes the same limit, so a larger file could be written but not loaded again. The
  // size counts indentation and the final newline.
  if (text->size() > kBudgetLimit) {
    return base::Error::New("recipient OTP budget exceeds storage limit");
  }
  return writeRecord(channel_dir, kBudgetName, *text);
}

base::Error removeBudget(const std::string& channel_dir) {
  const std::string path = channel_dir + "/" + std::string(kBudgetName);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::SystemError("remove " + path, errno);
  }
  return {};
}

// An entry exactly 24 hours old is dropped; one dated after now has a negative age and stays.
sendBudget prune(sendBudget budget, base::Time now) {
  std::erase_if(budget.Sends, [&](const budgetEntry& e) { return now.sub(e.At) >= kBudgetWindow; });
  return budget;
}

Decision decide(const sendBudget& budget, std::string_view invitation_sha256, base::Time now,
                std::int64_t per_invitation, std::int64_t per_channel, base::Duration base_delay) {
  // Counts the mails of all invitations, so one busy invitation can exhaust the channel for the
  // others.
  if (static_cast<std::int64_t>(budget.Sends.size()) >= per_channel) return Decision::kExhausted;
  std::int64_t count = 0;
  base::Time latest;
  for (const budgetEntry& e : budget.Sends) {
    if (e.InvitationSHA256 != invitation_sha256) continue;
    ++count;
    // Takes the maximum, so the result does not depend on the order of Sends.
    if (e.At > latest) latest = e.At;
  }
  if (count >= per_invitation) return Decision::kExhausted;
  if (count == 0) return Decision::kAllowed;
  base::Duration delay = base_delay;
  // With a base delay of 60 seconds the wait is 60 after one mail, 120 after two and 600 after
  // three or more. A base delay of 300 replaces the 120 but not the 600. Waiting exactly the delay
  // is enough.
  if (count >= 2) delay = std::max(delay, laterCooldowns[std::min<std::int64_t>(count - 2, 1)]);
  return now.sub(latest) < delay ? Decision::kTooSoon : Decision::kAllowed;
}

}  // namespace torvex::publicshares::recipientotp
