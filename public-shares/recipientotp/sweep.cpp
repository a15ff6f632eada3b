/*
 * Removes one-time-code records that are no longer needed. Sweep takes the service lock without
 * waiting and visits each channel directory under Root; there sweepChannel deals with state and
 * temporary files, sweepBudget with the send budget, and a directory left empty is removed. A
 * problem with one file or channel is collected and the pass goes on, so the outcome carries both
 * the counts and the joined errors. Records that cannot be read or checked are kept and reported.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.hpp"
#include "base/hmac.hpp"
#include "base/uuid.hpp"
#include "pkg/repoworker/lock_unix.hpp"
#include "public-shares/recipientotp/service.hpp"
#include "public-shares/storage/temp_files.hpp"

namespace torvex::publicshares::recipientotp {
namespace {

// 64 hex digits plus ".json" make 69 characters. "send-budget.json" does not fit, so it is skipped
// here and left to sweepBudget.
bool stateName(std::string_view name) {
  if (name.size() != 64 + 5 || !name.ends_with(".json")) return false;
  for (char c : name.substr(0, 64)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Looks the channel up as a share first, then as an upload channel, and searches its recipients
// for the hash. A lookup error other than "not found" sets failure and returns true, so callers
// must test failure before using the result. An unknown or inactive channel means not live.
bool Service::invitationLive(std::string_view channel_id, std::string_view hash,
                             base::Error& failure) const {
  const std::string id(channel_id);
  std::vector<channel::RecipientCredential> credentials;
  if (base::Result<channel::Record> share = Channels->Load(id)) {
    if (share->State != "active") return false;
    credentials = share->Recipients;
  } else if (!share.error().is(channel::ErrNotFound)) {
    failure = share.error();
    return true;
  } else if (base::Result<channel::UploadRecord> up = Channels->GetUpload(id)) {
    if (up->State != "active") return false;
    credentials = up->Recipients;
  } else if (!up.error().is(channel::ErrNotFound)) {
    failure = up.error();
    return true;
  } else {
    return false;
  }
  bool live = false;
  for (const channel::RecipientCredential& c : credentials) {
    live |= base::ConstantTimeEqual(c.token_sha256, hash);
  }
  return live;
}

storage::SweepOutcome Service::sweepChannel(const base::Context& ctx, const std::string& channel_id,
                                            base::Time now) const {
  storage::SweepResult result;
  std::vector<base::Error> failures;
  const std::string path = channelDir(channel_id);
  base::Result<base::ConfinedDir> dir = base::ConfinedDir::Open(path);
  if (!dir) return {result, dir.error()};
  base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(path);
  if (!entries) return {result, entries.error()};
  for (const base::DirEntry& entry : *entries) {
    // Cancellation ends the loop but keeps the counts gathered so far.
    if (base::Error err = ctx.err()) {
      failures.push_back(err);
      break;
    }
    const bool temp = storage::TempName(entry.name, kTempPrefix);
    if (!temp && !stateName(entry.name)) continue;
    base::Result<struct stat> st = dir->stat(entry.name);
    if (!st || !S_ISREG(st->st_mode)) {
      failures.push_back(base::Error::New("non-regular OTP state"));
      continue;
    }
    bool remove = temp;
    if (!temp) {
      if (static_cast<std::uint64_t>(st->st_size) > kStateLimit) {
        failures.push_back(base::Error::New("oversized OTP maintenance state"));
        continue;
      }
      // The file may have changed since the stat: O_NONBLOCK keeps the open from hanging on a
      // FIFO, and reading one byte past the limit reveals a file that has grown.
      base::Result<base::Fd> fd = dir->open(entry.name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
      base::Result<std::string> text = fd ? base::ReadAll(fd->get(), kStateLimit + 1)
                                          : base::Result<std::string>(base::Fail(fd.error()));
      if (!text) {
        failures.push_back(text.error());
        continue;
      }
      const std::string hash = entry.name.substr(0, 64);
      state s;
      // The record has to agree with where it lies: its channel with the directory and its hash
      // with the file name. Otherwise it is kept and reported, since its expiry cannot be relied
      // on.
      if (text->size() > kStateLimit || base::json::Decode(*text, s, base::json::Mode::kLenient) ||
          s.Schema != kStateSchema || s.ChannelID != channel_id || s.InvitationSHA256 != hash ||
          s.ExpiresAt.is_zero()) {
        failures.push_back(base::Error::New("invalid OTP maintenance state"));
        continue;
      }
      // An expired state goes without a lookup. An unexpired one goes just when its invitation is
      // no longer live, and stays if that could not be determined.
      if (s.ExpiresAt > now) {
        base::Error failure;
        const bool live = invitationLive(channel_id, hash, failure);
        if (failure) {
          failures.push_back(failure);
          continue;
        }
        if (live) {
          ++result.Active;
          continue;
        }
      }
      remove = true;
    }
    if (!remove) continue;
    base::Result<storage::SweepResult> removed = storage::RemoveRegular(*dir, entry.name);
    if (!removed) {
      failures.push_back(removed.error());
      continue;
    }
    // A temporary file counts as a file but not as an entry, so three states and one temporary
    // file give Entries 3 and Files 4.
    if (temp)
      removed->Entries = 0;
    else if (removed->Files > 0)
      removed->Entries = 1;
    result.Add(*removed);
  }
  return {result, base::Error::Join(failures)};
}

// Drops aged entries and writes as little as possible: an empty budget is deleted, a shortened one
// rewritten, an unchanged one left alone. The size is taken first because the budget is moved into
// prune.
base::Error Service::sweepBudget(const std::string& channel_id, base::Time now) const {
  const std::string dir = channelDir(channel_id);
  base::Result<sendBudget> budget = readBudget(dir, channel_id);
  if (!budget) return budget.error();
  const std::size_t before = budget->Sends.size();
  sendBudget pruned = prune(std::move(*budget), now);
  if (pruned.Sends.empty()) return removeBudget(dir);
  if (pruned.Sends.size() != before) return writeBudget(dir, pruned);
  return {};
}

storage::SweepOutcome Service::Sweep(const base::Context& ctx, base::Time now) const {
  if (base::Error err = validate()) return {{}, err};
  struct stat st {};
  // lstat does not follow links, so a symbolic link in place of Root is refused by the directory
  // check below.
  if (::lstat(Root.c_str(), &st) != 0) return {{}, base::SystemError("lstat " + Root, errno)};
  if (!S_ISDIR(st.st_mode)) return {{}, base::Error::New("OTP root is not a plain directory")};
  storage::SweepResult result;
  std::vector<base::Error> failures;
  base::Error locked = repoworker::TryWithFileLock(lockPath(), [&]() -> base::Error {
    base::Result<base::ConfinedDir> root = base::ConfinedDir::Open(Root);
    if (!root) return root.error();
    base::Result<std::vector<base::DirEntry>> entries = base::ReadDir(Root);
    if (!entries) return entries.error();
    for (const base::DirEntry& entry : *entries) {
      if (base::Error err = ctx.err()) {
        failures.push_back(err);
        break;
      }
      // Skips the lock file and other names that are not channel ids.
      if (!base::IsCanonicalUuid(entry.name)) continue;
      base::Result<struct stat> cst = root->stat(entry.name);
      if (!entry.is_dir || !cst || !S_ISDIR(cst->st_mode)) {
        failures.push_back(base::Error::New("OTP channel is not a plain directory: " + entry.name));
        continue;
      }
      auto [swept, err] = sweepChannel(ctx, entry.name, now);
      result.Add(swept);
      if (err) failures.push_back(err);
      if (base::Error berr = sweepBudget(entry.name, now)) failures.push_back(berr);
      // Runs after both sweeps, since either may have removed the last file. rmdir refuses a
      // directory that is not empty, and one already gone is no failure.
      base::Result<std::vector<base::DirEntry>> left = base::ReadDir(channelDir(entry.name));
      if (left && left->empty()) {
        if (::rmdir(channelDir(entry.name).c_str()) != 0 && errno != ENOENT) {
          failures.push_back(base::SystemError("remove " + channelDir(entry.name), errno));
        }
      }
    }
    return {};
  });
  // An error from taking the lock or opening Root comes first in the joined error, ahead of those
  // of single channels.
  if (locked) failures.insert(failures.begin(), locked);
  return {result, base::Error::Join(failures)};
}

}  // namespace torvex::publicshares::recipientotp
