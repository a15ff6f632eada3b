/*
 * Keeps rejected uploads in a quarantine tree, where an entry is a directory with a payload next
 * to an index file, and lists, hides, fetches, seeds and expires those entries. The public
 * operations take ownership of the root through owned() and pass the opened root down, so a helper
 * that receives a root relies on its caller to hold it. Entries are found by walking for index
 * files; the loaded index then decides realm, visibility and remaining time. Listing purges first,
 * so an entry that has just expired shows up among the purged items instead of the waiting ones.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/path.hpp"
#include "base/uuid.hpp"
#include "internal/durable/dirs.hpp"
#include "internal/uploadworker/errors.hpp"
#include "internal/uploadworker/reaper.hpp"
#include "internal/uploadworker/trash_walk.hpp"
#include "public-shares/storage/temp_files.hpp"

namespace torvex::uploadworker {

namespace {

// 64 << 20 is 67,108,864 bytes. The shift is done in int, so 2048 << 20 would no longer fit. The
// error texts in FetchWaiting spell out 64 MiB and have to change with this value.
constexpr std::int64_t kFetchLimit = 64 << 20;
constexpr char kDefaultSeedName[] = "eicar.com";

// Runs `body` owning the trash root, and gives the root back on every path.
template <class F>
auto owned(const Reaper& reaper, F&& body) -> decltype(body(std::declval<const base::ConfinedDir&>())) {
  base::Result<publicshares::storage::Owner> owner = reaper.ownTrash();
  if (!owner) return base::Fail(owner.error());
  // The body has to return a base::Result, because base::Fail must convert to the same type.
  // Operations with no value to return therefore use Result<bool>.
  auto result = body(owner->dir());
  base::Error closed = owner->Close();
  // A failed close turns success into an error, but the body's own error wins when both fail. The
  // body has already run by then, so an error from here does not mean that nothing changed on
  // disk.
  if (result && closed) return base::Fail(closed);
  return result;
}

// Keeps the cause readable in the text while callers can still test for ErrTrashState with is().
base::Error trashState(const base::Error& cause) {
  return base::Error::Wrapping(ErrTrashState, ErrTrashState.text() + ": " + cause.text());
}

// Matches the base name at any depth of the tree. Every other regular file counts toward the
// budget.
bool budgetExempt(std::string_view name) {
  return name == kIndexFile || name == kPurgedLog || name == publicshares::storage::kMaintenanceLock;
}

// The names an expired entry may hold.
bool entryName(std::string_view name) {
  // One name outside this set makes removeExpiredEntry refuse the whole entry. A new kind of file
  // in entries must be added both here and to the removal order there.
  return name == kEntryPayload || name == kIndexFile || name == kEntryPayloadTemp ||
         indexTempName(name);
}

// Climbs from the entry toward the root. AT_REMOVEDIR removes only empty directories, so the first
// one still in use ends the climb, and that is not an error. For "drop-c/2027-01-15/<id>" it tries
// the entry, the date, then "drop-c", and stops at "." without touching the root.
base::Error removeEmptyParents(const base::ConfinedDir& root, std::string rel) {
  while (!rel.empty() && rel != ".") {
    if (::unlinkat(root.fd(), rel.c_str(), AT_REMOVEDIR) != 0) break;
    rel = base::DirPath(rel);
  }
  return {};
}

// The index files below the root, in walk order.
base::Result<std::vector<std::string>> indexPaths(const base::Context& ctx,
                                                  const base::ConfinedDir& root,
                                                  bool skip_vanished) {
  // Paths are collected before any entry is handled, so callers can rewrite or remove entries
  // without disturbing a walk in progress.
  std::vector<std::string> found;
  base::Error err = walkTrash(root, skip_vanished, [&](const WalkItem& item) -> base::Error {
    if (base::Error done = ctx.err()) return done;
    // The walk does not follow links, so a symlink that bears the index name is not a regular file
    // here and is left out.
    if (S_ISREG(item.st.st_mode) && base::BasePath(item.rel) == kIndexFile) found.push_back(item.rel);
    return {};
  });
  if (err) return base::Fail(err);
  return found;
}

}  // namespace

base::Result<publicshares::storage::Owner> Reaper::ownTrash() const {
  // A negative budget stops every operation that takes ownership, even those that never check the
  // budget. Testing the settings first means that a bad configuration creates no directory.
  if (!base::IsAbsolute(TrashRoot) || MaxTrashBytes < 0) return base::Fail(ErrIncomplete);
  if (base::Error err = durable::MkdirAll(TrashRoot, 0700)) return base::Fail(err);
  return publicshares::storage::Own(TrashRoot);
}

base::Error Reaper::checkTrashBudget(const base::Context& ctx, const base::ConfinedDir& root,
                                     std::int64_t incoming) const {
  if (incoming < 0) return ErrIncomplete;
  std::int64_t used = 0;
  // Sums the regular files under the root. Files that vanish during the walk are tolerated, since
  // they no longer use space.
  base::Error err = walkTrash(root, true, [&](const WalkItem& item) -> base::Error {
    if (base::Error done = ctx.err()) return done;
    if (S_ISDIR(item.st.st_mode)) return {};
    // A symlink, FIFO or other special file fails the check instead of being skipped. This test
    // precedes the exemption, so such an entry is refused even under an exempt name.
    if (!S_ISREG(item.st.st_mode)) {
      return base::Errorf("unsafe rejection storage entry: {}", base::JoinPath(root.root(), item.rel));
    }
    if (budgetExempt(base::BasePath(item.rel))) return {};
    const std::int64_t size = item.st.st_size;
    // Tests the headroom before adding, because signed overflow would be undefined behaviour.
    if (size < 0 || used > std::numeric_limits<std::int64_t>::max() - size) {
      return base::Error::New("rejection storage usage overflow");
    }
    used += size;
    return {};
  });
  if (err) return trashState(err);
  // Zero means no limit. It is tested only after the walk, so a broken tree is reported even when
  // the size does not matter.
  if (MaxTrashBytes == 0) return {};
  // Subtracting avoids the overflow that used + incoming could cause. With a limit of 1000 and 900
  // used, 100 incoming bytes fit exactly and 101 do not.
  if (used <= MaxTrashBytes && MaxTrashBytes - used >= incoming) return {};
  return ErrTrashFull;
}

base::Result<std::vector<Index>> walkLiveIndexes(const base::ConfinedDir& root, base::Time now) {
  base::Result<std::vector<std::string>> paths = indexPaths(base::Background(), root, true);
  if (!paths) return base::Fail(paths.error());
  std::vector<Index> live;
  for (const std::string& rel : *paths) {
    base::Result<Index> index = loadIndex(root, rel);
    // An index that does not load is dropped silently here; ListWaiting runs purgeExpired first,
    // which has already sent the notice for it.
    if (index && index->Visible(now)) live.push_back(std::move(*index));
  }
  return live;
}

// Returns the first match in walk order, paired with the path of its index file rather than its
// directory. An unknown id, a foreign realm, a hidden entry and an expired one all end in the same
// ErrNotFound, so a caller cannot learn that another realm holds the id.
base::Result<std::pair<Index, std::string>> Reaper::findIndex(const base::ConfinedDir& root,
                                                              const std::string& upload_id,
                                                              const std::string& owner_realm,
                                                              base::Time now) const {
  base::Result<std::vector<std::string>> paths = indexPaths(base::Background(), root, false);
  if (!paths) return base::Fail(paths.error());
  for (const std::string& rel : *paths) {
    base::Result<Index> index = loadIndex(root, rel);
    if (!index || index->UploadID != upload_id) continue;
    // A hidden or expired twin must not hide a visible entry of the realm.
    if (!index->Visible(now) || !index->OwnedBy(owner_realm)) continue;
    return std::pair<Index, std::string>(std::move(*index), rel);
  }
  return base::Fail(ErrNotFound);
}

namespace {

// Works in three stages: check every name, call record, then delete. A failure in the first two
// stages leaves all files of the entry in place.
base::Error removeExpiredEntry(const base::ConfinedDir& root, const std::string& rel_dir,
                               const std::function<base::Error()>& record) {
  base::Result<base::ConfinedDir> dir = base::ConfinedDir::Open(base::JoinPath(root.root(), rel_dir));
  if (!dir) return dir.error();
  base::Result<std::vector<std::string>> names = publicshares::storage::ListNames(*dir);
  if (!names) return names.error();
  std::vector<std::string> temps;
  for (const std::string& name : *names) {
    if (!entryName(name)) return base::Error::New("unknown file in expired rejection entry");
    struct stat st {};
    // Looks at the name itself and not at a link target, so a symlink with an expected name is
    // refused too.
    if (::fstatat(dir->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      return base::Error::New("unsafe file in expired rejection entry");
    }
    if (indexTempName(name)) temps.push_back(name);
  }
  // The purge is recorded before the first deletion, so a payload does not disappear without a
  // trace when recording fails.
  if (base::Error err = record()) return err;
  std::vector<std::string> order = {kEntryPayload, kEntryPayloadTemp};
  order.insert(order.end(), temps.begin(), temps.end());
  // The index goes last because indexPaths finds entries by it. If a removal stops halfway, the
  // next pass still sees the entry and tries again.
  order.push_back(kIndexFile);
  for (const std::string& name : order) {
    base::Result<publicshares::storage::SweepResult> removed =
        publicshares::storage::RemoveRegular(*dir, name);
    if (!removed) return removed.error();
  }
  return {};
}

}  // namespace

base::Error Reaper::purgeExpired(const base::Context& ctx, const base::ConfinedDir& root,
                                 base::Time now) const {
  // The log is compacted before the entries are handled, and a failure here ends the pass before
  // any entry is touched.
  if (base::Error err = compactPurgedLog(root, now)) return err;
  base::Result<std::vector<std::string>> paths = indexPaths(ctx, root, true);
  if (!paths) return paths.error();
  // One entry that cannot be purged is named and passed over, so that it
  // does not stop every pass and every listing.
  auto notice = [&](const std::string& rel, const base::Error& err) {
    if (Notice) Notice(base::Errorf("{}: {}", base::JoinPath(root.root(), rel), err.text()));
  };
  for (const std::string& rel : *paths) {
    if (base::Error done = ctx.err()) return done;
    base::Result<Index> index = loadIndex(root, rel);
    if (!index) {
      // The index went away between the walk and this load, so there is nothing to purge or
      // report.
      if (index.error().is(base::ErrNotExist)) continue;
      notice(rel, index.error());
      continue;
    }
    // Only the time counts, so hidden entries are purged as well. Exactly zero remaining is
    // already expired.
    if (index->Remaining(now) > base::Duration::zero()) continue;
    const std::string dir = base::DirPath(rel);
    // The directory is about to be emptied, so its name must equal the upload id in the index. An
    // index lying directly in the root has "." as its directory and is refused as well.
    if (dir == "." || base::BasePath(dir) != index->UploadID) {
      notice(rel, base::Error::New("invalid rejection entry directory"));
      continue;
    }
    base::Error removed = removeExpiredEntry(root, dir, [&]() -> base::Error {
      Index purged = *index;
      purged.PurgedAt = base::Time::FromUnixNanos(now.unix_nanos());
      // Runs as the record step of removeExpiredEntry: the index is stamped first, then the log
      // line is appended, and an error from either keeps the files.
      if (base::Error err = writeIndex(root, dir, purged)) return err;
      return appendPurgedLog(root, PurgedItem{purged.UploadID, purged.OriginalName,
                                              *purged.PurgedAt, purged.OwnerRealm});
    });
    if (removed) {
      notice(rel, removed);
      continue;
    }
    (void)removeEmptyParents(root, dir);
  }
  return {};
}

base::Error Reaper::PurgeExpired(const base::Context& ctx, base::Time now) const {
  base::Result<bool> done = owned(*this, [&](const base::ConfinedDir& root) -> base::Result<bool> {
    if (base::Error err = purgeExpired(ctx, root, now)) return base::Fail(err);
    return true;
  });
  return done ? base::Error() : done.error();
}

base::Result<WaitingList> Reaper::ListWaiting(const std::string& owner_realm,
                                              base::Time now) const {
  return owned(*this, [&](const base::ConfinedDir& root) -> base::Result<WaitingList> {
    // Listing therefore writes to disk, and a failed purge pass fails the listing.
    if (base::Error err = purgeExpired(base::Background(), root, now)) return base::Fail(err);
    base::Result<std::vector<Index>> live = walkLiveIndexes(root, now);
    if (!live) return base::Fail(live.error());
    WaitingList list;
    for (Index& index : *live) {
      if (!index.OwnedBy(owner_realm)) continue;
      // Computed before the index is moved into the list on the next line.
      const std::int64_t hours = remainingHours(index.Remaining(now));
      list.Entries.push_back({std::move(index), hours});
    }
    base::Result<std::vector<PurgedItem>> purged = readPurgedLog(root, now);
    if (!purged) return base::Fail(purged.error());
    for (PurgedItem& item : *purged) {
      if (item.OwnedBy(owner_realm)) list.Purged.push_back(std::move(item));
    }
    return list;
  });
}

// Only sets a flag in the index; the payload stays until expiry. Hiding the same entry twice gives
// ErrNotFound, because findIndex passes over hidden entries.
base::Error Reaper::HideWaiting(const std::string& owner_realm, const std::string& upload_id,
                                base::Time now) const {
  base::Result<bool> done = owned(*this, [&](const base::ConfinedDir& root) -> base::Result<bool> {
    base::Result<std::pair<Index, std::string>> found = findIndex(root, upload_id, owner_realm, now);
    if (!found) return base::Fail(found.error());
    Index index = found->first;
    index.Hidden = true;
    if (base::Error err = writeIndex(root, base::DirPath(found->second), index)) return base::Fail(err);
    return true;
  });
  return done ? base::Error() : done.error();
}

base::Result<Reaper::Fetched> Reaper::FetchWaiting(const std::string& owner_realm,
                                                   const std::string& upload_id,
                                                   base::Time now) const {
  return owned(*this, [&](const base::ConfinedDir& root) -> base::Result<Fetched> {
    base::Result<std::pair<Index, std::string>> found = findIndex(root, upload_id, owner_realm, now);
    if (!found) return base::Fail(found.error());
    Index& index = found->first;
    // The path from the index is joined into a file name below, so it is checked first. A rejected
    // path looks like a missing entry to the caller.
    if (!sanitizeRel(index.RelPath)) return base::Fail(ErrNotFound);
    const std::string payload = index.RelPath + "/" + kEntryPayload;
    // O_NOFOLLOW refuses a symlink as the last component, and O_NONBLOCK keeps the open from
    // hanging on a FIFO. The type is then checked on the open descriptor, so the file cannot be
    // swapped between check and read.
    base::Result<base::Fd> fd = root.open(payload, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    if (!fd) return base::Fail(fd.error());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return base::Fail(base::SystemError("fstat " + payload, errno));
    if (!S_ISREG(st.st_mode)) return base::Fail(base::Errorf("{}: not a regular file", payload));
    if (st.st_size > kFetchLimit) {
      return base::Fail(base::Error::New("quarantine payload exceeds 64 MiB"));
    }
    // Reads up to one byte past the limit, so a file that grew after fstat is detected instead of
    // being cut off silently.
    base::Result<std::string> bytes = base::ReadAll(fd->get(), kFetchLimit + 1);
    if (!bytes) return base::Fail(bytes.error());
    if (bytes->size() > static_cast<std::size_t>(kFetchLimit)) {
      return base::Fail(base::Error::New("quarantine payload exceeds 64 MiB"));
    }
    // Must come before the return, where the index is moved from.
    const std::int64_t hours = remainingHours(index.Remaining(now));
    return Fetched{std::move(index), std::move(*bytes), hours};
  });
}

base::Result<Index> Reaper::SeedReject(const std::string& owner_realm, const std::string& name,
                                       base::Time now) const {
  // An entry without an owner would be out of reach for every named realm, so an empty realm is
  // refused.
  if (!base::IsAbsolute(TrashRoot) || owner_realm.empty()) return base::Fail(ErrIncomplete);
  if (now.is_zero()) now = this->now();
  std::string shown = base::BasePath(name);
  // Only the last path component is kept, so "x/../report.pdf" becomes "report.pdf". Results that
  // name no file fall back to the default.
  if (shown == "." || shown == ".." || shown == "/") shown = kDefaultSeedName;
  const std::string payload(avscan::kEicarTestString);
  return owned(*this, [&](const base::ConfinedDir& root) -> base::Result<Index> {
    // Checked before anything is created, so a full quarantine leaves no partial entry.
    if (base::Error err =
            checkTrashBudget(base::Background(), root, static_cast<std::int64_t>(payload.size()))) {
      return base::Fail(err);
    }
    base::Result<base::Uuid> id = base::NewRandomUuid();
    if (!id) return base::Fail(id.error());
    // The first ten characters of the timestamp are the date, as in "2027-01-15". The last
    // component must be the upload id, or purgeExpired would refuse the entry later.
    const std::string rel =
        "seed/" + base::FormatRFC3339(now).substr(0, 10) + "/" + id->to_string();
    if (base::Error err = makeEntryDirectory(root, rel)) return base::Fail(err);
    // O_EXCL makes an existing payload an error instead of overwriting it.
    base::Result<base::Fd> fd = root.open(rel + "/" + kEntryPayload,
                                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!fd) return base::Fail(fd.error());
    base::Error wrote = base::WriteAll(fd->get(), payload);
    // The payload is flushed before the index is written. As entries are found by their index,
    // this one becomes visible only when its content is on disk.
    if (!wrote && ::fsync(fd->get()) != 0) wrote = base::SystemError("fsync payload", errno);
    base::Error closed = fd->close();
    if (wrote || closed) return base::Fail(wrote ? wrote : closed);
    Index index;
    index.UploadID = id->to_string();
    index.OwnerRealm = owner_realm;
    index.OriginalName = shown;
    index.Size = static_cast<std::int64_t>(payload.size());
    index.SHA256 = base::Sha256Hex(payload);
    index.AVVerdict = std::string(avscan::kEicarDetail);
    index.ReceivedAt = now;
    if (base::Error err = writeIndex(root, rel, index)) return base::Fail(err);
    // Set after the write, so only the returned index gets the path from here.
    index.RelPath = rel;
    return index;
  });
}

}  // namespace torvex::uploadworker
